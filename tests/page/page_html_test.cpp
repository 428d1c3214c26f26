// The two pages and their sections, drawn from snapshots made by hand; and the snapshot itself.

#include "page/message_pages.hpp"
#include "page/page_html.hpp"
#include "page/page_routes.hpp"
#include "page/page_services.hpp"
#include "page/page_view.hpp"
#include "base/hash.hpp"
#include "page_fixture.hpp"
#include "platform/sim/sim_windows_version.hpp"
#include "platform/sim/world.hpp"
#include "state/computer_name.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "video/video_switches.hpp"

namespace quill::page::test {
namespace {

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

PageView a_view() {
    PageView view;
    view.page_key = std::string(64, 'f');
    view.name = "Desk";
    view.windows_name = "Desk";
    view.name_source = "Windows";
    view.signed_in = true;
    view.computer_id = "c-1";
    view.sharing = true;
    view.updates = true;
    view.relay = true;
    view.upnp = true;
    return view;
}

TEST(MessagePages, AreTheFixedTexts) {
    EXPECT_EQ(WEBSITE_DID_NOT_ANSWER_PAGE.size(), 186u);
    EXPECT_EQ(SESSIONS_NOT_ENDED_PAGE.size(), 191u);
    EXPECT_EQ(WEBSITE_DID_NOT_ANSWER_PAGE,
              "<!DOCTYPE html><html><body style=\"background:#12110f;color:#f4f1ea;font:16px sans-serif\"><p>The "
              "website did not answer. <a href=\"/\" style=\"color:#f0d7b0\">Try again</a>.</p></body></html>");
}

TEST(Masking, ShowsTheFirstCharacterAndRevealsTheWholeValueOnAClick) {
    struct Case {
        MaskKind kind;
        std::string value;
        std::string masked;
    };
    const std::vector<Case> cases = {
        {MaskKind::email, "ann@example.com", "a***@example.com"},
        {MaskKind::email, "annexample.com", "a***"},
        {MaskKind::email, "@example.com", "@***"},
        {MaskKind::email, "ann@", "a***"},
        {MaskKind::email, "\xC3\xA9mile@x.fr", "\xC3\xA9***@x.fr"},
        {MaskKind::name, "  Desk  ", "D***"},
        {MaskKind::name, "c", "c***"},
        {MaskKind::name, " \t", "\xE2\x80\x94"},
        {MaskKind::name, "", "\xE2\x80\x94"},
        {MaskKind::name, "a@b", "a***"},  // names never take the e-mail form
    };
    for (const auto& c : cases) {
        const std::string span = masked_span(c.kind, c.value);
        EXPECT_TRUE(contains(span, "\" onclick=\"this.textContent=this.dataset.full\">" + c.masked + "</span>"))
            << span;
    }
    EXPECT_EQ(masked_span(MaskKind::name, "\"&<x>"),
              "<span class=\"mask\" data-full=\"&quot;&amp;&lt;x&gt;\" onclick=\"this.textContent=this.dataset.full\">"
              "&quot;***</span>");
    EXPECT_EQ(masked_span(MaskKind::email, "o'&@x"),
              "<span class=\"mask\" data-full=\"o'&amp;@x\" onclick=\"this.textContent=this.dataset.full\">"
              "o***@x</span>");
}

TEST(SettingsPage, ShowsTheStateAndEscapesEveryValue) {
    PageView view = a_view();
    view.emails = {"ann@example.com", "bo\"b@x.org"};
    view.notice = "<b>a notice</b>";
    view.door_token = "t<&>";
    view.agent = true;
    view.door_url = "http://127.0.0.1:18742";
    const std::string page = settings_page(view);

    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"));
    EXPECT_TRUE(page.ends_with("</pre></details>\n</main></body></html>"));
    EXPECT_TRUE(contains(page, "<style>" + std::string(page_style()) + "</style>"));
    EXPECT_TRUE(contains(page, "<p>&lt;b&gt;a notice&lt;/b&gt;</p>"));
    EXPECT_FALSE(contains(page, "<b>"));
    EXPECT_TRUE(contains(page,
                         "<h2>Status</h2><ul><li>Sharing: on</li><li>Ask before a viewer connects: off</li>"
                         "<li>Allow programs: on</li><li>Linked accounts: "));
    EXPECT_TRUE(contains(page, "data-full=\"bo&quot;b@x.org\""));
    EXPECT_TRUE(contains(page, "<input type=\"hidden\" name=\"email\" value=\"bo&quot;b@x.org\">"));
    EXPECT_TRUE(contains(page, "<h2>Accounts</h2><ul><li>"));
    EXPECT_TRUE(contains(page, "<button type=\"submit\">Sharing is on</button></form><p>People you allow can view"));
    EXPECT_TRUE(contains(page, "<button type=\"submit\">Ask before a viewer connects: Off</button>"));
    EXPECT_TRUE(contains(page, "<button type=\"submit\">Open a router port (UPnP): On</button>"));
    EXPECT_TRUE(contains(page,
                         "<label class=\"check\"><input type=\"checkbox\" name=\"relay\" value=\"on\" checked> "
                         "Use a relay when a direct connection fails</label>"));
    EXPECT_TRUE(contains(page, "<label class=\"check\"><input type=\"checkbox\" name=\"api\" value=\"on\"> Let bots"));
    EXPECT_TRUE(contains(page, "<form method=\"post\" action=\"/show-agent\">"));  // the door token stays hidden
    EXPECT_FALSE(contains(page, "t&lt;&amp;&gt;"));
    EXPECT_TRUE(contains(page, "<form method=\"post\" action=\"/show\">"));
    EXPECT_TRUE(contains(page, "<p>Reported name: <span class=\"mask\" data-full=\"Desk\""));
    EXPECT_TRUE(contains(page, ". Source: Windows.</p>"));
    // Every form carries the page key.
    std::size_t forms = 0, keys = 0;
    for (std::size_t at = page.find("<form "); at != std::string::npos; at = page.find("<form ", at + 1)) ++forms;
    const std::string key_field = "<input type=\"hidden\" name=\"k\" value=\"" + view.page_key + "\">";
    for (std::size_t at = page.find(key_field); at != std::string::npos; at = page.find(key_field, at + 1)) ++keys;
    EXPECT_EQ(forms, keys);
    EXPECT_EQ(forms, 11u);

    view.show_door_token = true;
    EXPECT_TRUE(contains(settings_page(view),
                         "<textarea readonly rows=\"2\" onclick=\"this.select()\">t&lt;&amp;&gt;"
                         "</textarea>"));
}

TEST(SettingsPage, EmptyValuesLeaveTheirSectionsOut) {
    PageView view = a_view();
    view.computer_id.clear();
    const std::string page = settings_page(view);
    EXPECT_TRUE(contains(page, "<li>Linked accounts: None</li>"));
    EXPECT_FALSE(contains(page, "<h2>Accounts</h2>"));
    EXPECT_FALSE(contains(page, "Website API for this computer"));
    EXPECT_FALSE(contains(page, "action=\"/rotate\""));
    EXPECT_FALSE(contains(page, "action=\"/kick\""));
    EXPECT_FALSE(contains(page, "Programs on this computer can use"));

    view.computer_id = "c-1";
    view.show_token = true;
    EXPECT_TRUE(contains(settings_page(view), "<p>No website token is saved on this computer yet.</p>"));
    view.api_token_shown = "abc";
    EXPECT_TRUE(contains(settings_page(view),
                         "<label>Website token<textarea readonly rows=\"2\" "
                         "onclick=\"this.select()\">abc</textarea></label>"));

    view.agent = true;
    view.door_token = "tok";
    EXPECT_TRUE(contains(settings_page(view),
                         "<p>Programs are allowed, but the local address is not open.</p><form "
                         "method=\"post\" action=\"/show-agent\">"));
}

TEST(SettingsPage, NamesTheWindowsNameOnlyAfterARename) {
    PageView view = a_view();
    view.name_source = "a rename";
    view.windows_name = "DESKTOP-1";
    EXPECT_TRUE(contains(settings_page(view), ". Source: a rename. Windows name: <span"));
    view.windows_name = view.name;
    EXPECT_FALSE(contains(settings_page(view), "Windows name:"));
}

TEST(Notices, PlainFileBeforeSealFailureAndTheVideoNotice) {
    state::PLAIN_FILE_LEFT.store(true);
    state::SEAL_FAILED.store(true);
    const std::string both = plain_file_notice("k<");
    EXPECT_TRUE(both.starts_with("<p>The sign-in file is still plain text"));
    EXPECT_TRUE(contains(both, "value=\"k&lt;\""));
    EXPECT_FALSE(contains(both, "signed in for this run"));
    state::PLAIN_FILE_LEFT.store(false);
    EXPECT_TRUE(plain_file_notice("k").starts_with("<p>This computer is signed in for this run."));
    state::SEAL_FAILED.store(false);
    EXPECT_EQ(plain_file_notice("k"), "");

    EXPECT_EQ(video_notice_line(""), "");
    EXPECT_EQ(video_notice_line("OpenH264 is not downloaded. Turn on <x>"),
              "<p>OpenH264 is not downloaded. Turn on &lt;x&gt;</p>");
    EXPECT_EQ(video_notice_line("OpenH264 could not be downloaded (a). B"),
              "<p>OpenH264 could not be downloaded (a). B</p>");
    EXPECT_EQ(video_notice_line("the live view kept dropping"),
              "<p>Video is using OpenH264. the live view kept dropping</p>");
}

TEST(SignInPage, HoldsTheFormTheDoorAndTheSwitches) {
    PageView view = a_view();
    view.signed_in = false;
    view.notice = "Sign in again.";
    video::set_video_notice("the live view kept dropping");
    const std::string page = sign_in_page(view);
    video::set_video_notice("");
    EXPECT_TRUE(contains(page, "<form method=\"post\" action=\"/enroll\">\n<input type=\"hidden\" name=\"k\" value=\"" +
                                   view.page_key +
                                   "\">\n<p>Sign in again.</p>\n<p>Sign this computer into your account."));
    EXPECT_TRUE(contains(page, "<button type=\"submit\">Sign in</button>\n</form>\n"));
    EXPECT_TRUE(contains(page,
                         "<details class=\"more\"><summary>More settings</summary><form method=\"post\" "
                         "action=\"/ask\">"));
    EXPECT_TRUE(contains(page, "<p>Video is using OpenH264. the live view kept dropping</p>"));
    EXPECT_TRUE(contains(page,
                         "<p>OpenH264 Video Codec provided by Cisco Systems, Inc.</p><details class=\"more\">"
                         "<summary>OpenH264 notice</summary><pre>OpenH264 Video Codec provided by Cisco"));
    EXPECT_TRUE(
        contains(page, "THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS &quot;AS IS&quot;"));
    EXPECT_FALSE(contains(page, "action=\"/local\""));
}

TEST(SeparateDesktops, TheStatusListShowsTheEditionSentence) {
    const std::string status = status_section(a_view());
    EXPECT_TRUE(contains(status, "<li>Separate desktops: "));
    EXPECT_TRUE(contains(status, " has one interactive desktop."));
}

// The snapshot, from a shared record.
class Snapshot : public ::testing::Test {
protected:
    void SetUp() override {
        page_test_copy();
        std::error_code ignored;
        std::filesystem::remove(state::sign_in_file_path(), ignored);
        state_ = state::make_public_state(signed_in_saved());
        // The simulated computer's name, so the refresh has nothing to change.
        state::lock_saved(*state_)->name = state::computer_name();
        state::lock_saved(*state_)->windows_name = state::computer_name();
    }
    std::shared_ptr<state::PublicState> state_;
};

TEST_F(Snapshot, ShowsTheSavedApiTokenElseOneDerivedFromTheWebsiteToken) {
    const std::string upper(64, 'A');
    state::lock_saved(*state_)->api_token = upper;
    EXPECT_EQ(page_view(*state_, PageServices{}).api_token_shown, upper);

    const std::string derived = base::sha256_hex(std::string(DERIVED_API_TOKEN_LABEL) + "tok-current");
    for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string()}) {
        state::lock_saved(*state_)->api_token = bad;
        EXPECT_EQ(page_view(*state_, PageServices{}).api_token_shown, derived);
    }
    EXPECT_EQ(DERIVED_API_TOKEN_LABEL.size(), 14u);

    state_->api_token_unsaved.store(true);
    EXPECT_EQ(page_view(*state_, PageServices{}).api_token_shown, "");
    state_->api_token_unsaved.store(false);
    state::lock_saved(*state_)->token.clear();
    EXPECT_EQ(page_view(*state_, PageServices{}).api_token_shown, "");
    EXPECT_FALSE(page_view(*state_, PageServices{}).signed_in);
}

TEST_F(Snapshot, ListsTheWebsitesEmailsElseTheNamedAccounts) {
    {
        auto saved = state::lock_saved(*state_);
        saved->accounts = {{"", "t1", ""}, {"x@y.z", "t2", ""}, {"", "t3", ""}, {"a@b.c", "t4", ""}};
    }
    EXPECT_EQ(page_view(*state_, PageServices{}).emails, (std::vector<std::string>{"x@y.z", "a@b.c"}));
    state::lock_saved(*state_)->linked_emails = {"w@site.org"};
    EXPECT_EQ(page_view(*state_, PageServices{}).emails, (std::vector<std::string>{"w@site.org"}));
}

TEST_F(Snapshot, RefreshesARenamedComputerAndSavesOnce) {
    {
        auto saved = state::lock_saved(*state_);
        saved->name = "DESKTOP-OLD1";
        saved->windows_name = "DESKTOP-OLD1";
        saved->name_locked = false;
    }
    const PageView first = page_view(*state_, PageServices{});
    EXPECT_EQ(first.name, state::computer_name());
    EXPECT_EQ(first.name_source, "Windows");
    ASSERT_TRUE(std::filesystem::exists(state::sign_in_file_path()));
    std::filesystem::remove(state::sign_in_file_path());
    page_view(*state_, PageServices{});
    EXPECT_FALSE(std::filesystem::exists(state::sign_in_file_path())) << "a second snapshot saved again";
}

TEST_F(Snapshot, TheDoorAddressComesFromTheRunningDoor) {
    state::lock_saved(*state_)->agent = true;
    state::lock_saved(*state_)->agent_token = "door-token";
    PageServices services;
    services.door_port = [](const door::RunningDoor&) { return std::optional<std::uint16_t>(18800); };
    EXPECT_EQ(page_view(*state_, services).door_url, "");  // no door listening: its port is not asked
    EXPECT_EQ(page_view(*state_, services).door_token, "door-token");
}

}  // namespace
}  // namespace quill::page::test
