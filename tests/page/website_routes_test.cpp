// The routes that call the website, against the fake website: what each sends, and every status path.

#include "base/hash.hpp"
#include "page/message_pages.hpp"
#include "page_fixture.hpp"
#include "platform/sim/world.hpp"
#include "shell/banner.hpp"
#include "state/computer_name.hpp"
#include "state/sealed_file.hpp"
#include "state/sign_in_state.hpp"
#include "support/fake_website.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace quill::page::test {
namespace {

namespace sim = platform::sim;
using quill::test::FakeWebsite;
using quill::test::HttpAnswer;

const std::string API_A(64, 'a');
const std::string API_B(64, 'b');

class WebsiteRoutes : public ServedPage {
protected:
    void SetUp() override {
        ServedPage::SetUp();
        site_ = std::make_unique<FakeWebsite>();
    }
    void TearDown() override {
        ServedPage::TearDown();
        site_.reset();
    }

    // The bodies the page sent to `path`, as JSON.
    std::vector<nlohmann::json> sent_to(const std::string& path) {
        std::vector<nlohmann::json> bodies;
        for (const auto& r : site_->requests()) {
            if (r.target == path) bodies.push_back(nlohmann::json::parse(r.body));
        }
        return bodies;
    }
    std::string raw_sent_to(const std::string& path) {
        for (const auto& r : site_->requests()) {
            if (r.target == path) return r.body;
        }
        return {};
    }

    // Starts with a sign-in waiter in place, as the main run's sign-in wait leaves one.
    state::SignInWait add_waiter() {
        auto [waiter, wait] = state::make_sign_in_wait();
        state::take(state_->waiters)->push_back(std::move(waiter));
        return std::move(wait);
    }

    std::unique_ptr<FakeWebsite> site_;
};

state::Saved signed_out(const std::string& site) {
    state::Saved saved;
    saved.site = site;
    saved.name = state::computer_name();
    saved.windows_name = state::computer_name();
    saved.public_key = std::string(64, 'c');
    return saved;
}

TEST_F(WebsiteRoutes, AFirstSignInStoresTheAccountAndReleasesTheWait) {
    with_saved(signed_out(site_->site()));
    auto wait = add_waiter();
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200,
                                   "{\"token\":\"T1\",\"computerId\":\"C1\",\"name\":\"Reading Room\","
                                   "\"apiToken\":\"" +
                                       API_A + "\",\"extra\":1}"));
    serve();
    auto answer = post("/enroll", form(*state_, "email=+Ann%40Example.COM&password=correct+horse+battery"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_TRUE(contains(answer->body, "This computer is signed in."));

    EXPECT_EQ(raw_sent_to("/api/agent/enroll"),
              "{\"build\":72,\"email\":\" Ann@Example.COM\",\"name\":\"" + state::computer_name() +
                  "\",\"password\":\"correct horse battery\",\"publicKey\":\"" + std::string(64, 'c') +
                  "\",\"windows\":\"" + state::computer_name() + "\"}");
    const auto request = site_->requests().front();
    EXPECT_EQ(request.header("Content-Type"), "application/json");

    const state::Saved saved = saved_now();
    EXPECT_EQ(saved.token, "T1");
    EXPECT_EQ(saved.computer_id, "C1");
    EXPECT_EQ(saved.api_token, API_A);
    EXPECT_EQ(saved.name, "Reading Room");
    EXPECT_TRUE(saved.name_locked);
    EXPECT_EQ(saved.accounts, (std::vector<state::LinkedAccount>{{"ann@example.com", "T1", API_A}}));
    EXPECT_EQ(saved_on_disk(), saved);
    EXPECT_TRUE(std::filesystem::exists(state::sign_in_file_path().parent_path() / "machine.id"));
    EXPECT_TRUE(runtime_->block_on(wait.receive()));
}

TEST_F(WebsiteRoutes, EnrolStatusesAndUnreadableRepliesChangeNothing) {
    with_saved(signed_out(site_->site()));
    serve();
    struct Case {
        HttpAnswer answer;
        std::string_view page;
    };
    const std::vector<Case> cases = {
        {HttpAnswer::json(401, "{}"), EMAIL_OR_PASSWORD_PAGE},
        {HttpAnswer::json(403, "{}"), CONFIRM_EMAIL_PAGE},
        {HttpAnswer::json(409, "{}"), TOO_MANY_ACCOUNTS_PAGE},
        {HttpAnswer::json(500, "{}"), WEBSITE_DID_NOT_ANSWER_PAGE},
        {HttpAnswer::json(302, "{}"), WEBSITE_DID_NOT_ANSWER_PAGE},
        {HttpAnswer::json(200, "not json"), WEBSITE_DID_NOT_ANSWER_PAGE},
        {HttpAnswer::json(200, "{\"token\":\"T\"}"), WEBSITE_DID_NOT_ANSWER_PAGE},
        {HttpAnswer::json(200, "{\"token\":1,\"computerId\":\"C\"}"), WEBSITE_DID_NOT_ANSWER_PAGE},
        {HttpAnswer::json(200, "[\"token\",\"computerId\"]"), WEBSITE_DID_NOT_ANSWER_PAGE},
    };
    const state::Saved before = saved_now();
    for (const auto& c : cases) {
        site_->answer("POST", "/api/agent/enroll", c.answer);
        auto answer = post("/enroll", form(*state_, "email=a%40b.c&password=0123456789ab"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200u);
        EXPECT_EQ(answer->body, c.page) << c.answer.status << " " << c.answer.body;
    }
    EXPECT_EQ(saved_now(), before);

    // No website at all.
    site_.reset();
    auto unreachable = post("/enroll", form(*state_, "email=a%40b.c&password=0123456789ab"));
    EXPECT_EQ(unreachable->body, WEBSITE_DID_NOT_ANSWER_PAGE);
    EXPECT_EQ(saved_now(), before);
}

TEST_F(WebsiteRoutes, EnrolWithAnEmptyFieldNeverCallsTheWebsite) {
    with_saved(signed_out(site_->site()));
    serve();
    auto signed_out_answer = post("/enroll", form(*state_, "email=a%40b.c"));
    EXPECT_EQ(signed_out_answer->status, 200u);
    EXPECT_TRUE(contains(signed_out_answer->body, "<button type=\"submit\">Sign in</button>"));
    auto repeated = post("/enroll", form(*state_, "password=&email=a%40b.c&password=0123456789ab"));
    EXPECT_EQ(repeated->status, 200u);  // the first password field counts, and it is empty
    state::lock_saved(*state_)->token = "T0";
    auto signed_in_answer = post("/enroll", form(*state_, "password=0123456789ab"));
    EXPECT_EQ(signed_in_answer->status, 303u);
    EXPECT_TRUE(site_->requests().empty());
}

TEST_F(WebsiteRoutes, LinkingAccountsFollowsJoinedAndTheCurrentAccount) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T0";
    saved.api_token = API_A;
    saved.accounts = {{"ann@example.com", "T0", API_A}};
    with_saved(saved);
    serve();

    // Joined beside the current account: added, the current token stays. The current token goes as linkToken.
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(
                      200, "{\"token\":\"T1\",\"computerId\":\"C\",\"joined\":true,\"apiToken\":\"" + API_B + "\"}"));
    post("/enroll", form(*state_, "email=bob%40example.com&password=0123456789ab"));
    EXPECT_EQ(sent_to("/api/agent/enroll").back()["linkToken"], "T0");
    EXPECT_EQ(saved_now().token, "T0");
    EXPECT_EQ(saved_now().api_token, API_A);
    EXPECT_EQ(saved_now().accounts.back(), (state::LinkedAccount{"bob@example.com", "T1", API_B}));

    // "joined" as a string is not joined; another account signing in then does not become current either.
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200, "{\"token\":\"T2\",\"computerId\":\"C\",\"joined\":\"true\",\"apiToken\":\"" +
                                            std::string(63, 'c') + "\"}"));
    post("/enroll", form(*state_, "email=cy%40example.com&password=0123456789ab"));
    EXPECT_EQ(saved_now().token, "T0");
    EXPECT_EQ(saved_now().accounts.back(), (state::LinkedAccount{"cy@example.com", "T2", ""}));

    // The current account again, in capitals: it stays current with its new token.
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200, "{\"token\":\"T3\",\"computerId\":\"C\",\"apiToken\":\"" + API_B + "\"}"));
    post("/enroll", form(*state_, "email=ANN%40example.com&password=0123456789ab"));
    EXPECT_EQ(saved_now().token, "T3");
    EXPECT_EQ(saved_now().api_token, API_B);
    EXPECT_EQ(saved_now().accounts.front(), (state::LinkedAccount{"ann@example.com", "T3", API_B}));

    // A blank before it fails the current-account test, but still finds the stored account.
    site_->answer("POST", "/api/agent/enroll", HttpAnswer::json(200, "{\"token\":\"T4\",\"computerId\":\"C\"}"));
    post("/enroll", form(*state_, "email=+ann%40example.com&password=0123456789ab"));
    EXPECT_EQ(saved_now().token, "T3");
    EXPECT_EQ(saved_now().accounts.front().token, "T4");
    EXPECT_EQ(saved_now().accounts.size(), 3u);
}

TEST_F(WebsiteRoutes, AnUnnamedAccountFromAnOldFileTakesTheAddress) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T0";
    saved.accounts = {{"", "T0", ""}};
    with_saved(saved);
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200, "{\"token\":\"T1\",\"computerId\":\"C\",\"apiToken\":\"" + API_A + "\"}"));
    serve();
    post("/enroll", form(*state_, "email=zed%40example.com&password=0123456789ab"));
    EXPECT_EQ(saved_now().accounts, (std::vector<state::LinkedAccount>{{"zed@example.com", "T1", API_A}}));
    EXPECT_EQ(saved_now().token, "T1");
}

TEST_F(WebsiteRoutes, AFirstSignInWithADefaultWindowsNameKeepsTheComputerName) {
    with_saved(signed_out(site_->site()));
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200, "{\"token\":\"T1\",\"computerId\":\"C\",\"name\":\"DESKTOP-AB12CD3\"}"));
    serve();
    post("/enroll", form(*state_, "email=a%40b.c&password=0123456789ab"));
    EXPECT_EQ(saved_now().name, state::computer_name());
    EXPECT_FALSE(saved_now().name_locked);
}

TEST_F(WebsiteRoutes, ASignInThatCannotBeSavedLastsForThisRun) {
    with_saved(signed_out(site_->site()));
    auto wait = add_waiter();
    site_->answer("POST", "/api/agent/enroll",
                  HttpAnswer::json(200, "{\"token\":\"T1\",\"computerId\":\"C\",\"apiToken\":\"" + API_A + "\"}"));
    serve();
    sim::world()->replace_fails = true;
    auto answer = post("/enroll", form(*state_, "email=a%40b.c&password=0123456789ab"));
    EXPECT_EQ(answer->body, SIGNED_IN_FOR_THIS_RUN_PAGE);
    EXPECT_EQ(saved_now().token, "T1");
    EXPECT_TRUE(state_->api_token_unsaved.load());
    EXPECT_TRUE(runtime_->block_on(wait.receive()));
}

TEST_F(WebsiteRoutes, UnlinkRevokesThenRemovesEveryAccountOfThatAddress) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    saved.api_token = API_A;
    saved.accounts = {
        {"ann@example.com", "T1", API_A}, {"bob@x.org", "T2", std::string(64, 'B')}, {"ann@example.com", "T3", ""}};
    with_saved(saved);
    serve();

    site_->answer("POST", "/api/agent/revoke", HttpAnswer::json(500, "{}"));
    auto refused = post("/unlink", form(*state_, "email=ann%40example.com"));
    EXPECT_EQ(refused->body, NOT_SIGNED_OUT_PAGE);
    EXPECT_EQ(saved_now().accounts.size(), 3u);

    site_->answer("POST", "/api/agent/revoke", HttpAnswer::json(401, "{}"));
    auto removed = post("/unlink", form(*state_, "email=+ANN%40Example.com%09"));
    EXPECT_EQ(removed->status, 303u);
    EXPECT_EQ(raw_sent_to("/api/agent/revoke"), "{\"apiHash\":\"" + base::sha256_hex(API_A) + "\",\"token\":\"T1\"}");
    // The current account went: the first one left is current now.
    EXPECT_EQ(saved_now().accounts, (std::vector<state::LinkedAccount>{{"bob@x.org", "T2", std::string(64, 'B')}}));
    EXPECT_EQ(saved_now().token, "T2");
    EXPECT_EQ(saved_now().api_token, std::string(64, 'B'));
    EXPECT_EQ(saved_on_disk()->token, "T2");

    // The hash is of the stored text, capitals and all.
    site_->answer("POST", "/api/agent/revoke", HttpAnswer::json(200, "{}"));
    post("/unlink", form(*state_, "email=bob%40x.org"));
    EXPECT_EQ(sent_to("/api/agent/revoke").back()["apiHash"], base::sha256_hex(std::string(64, 'B')));
    EXPECT_TRUE(saved_now().accounts.empty());
    EXPECT_EQ(saved_now().token, "");
    EXPECT_TRUE(contains(get("/")->body, "<button type=\"submit\">Sign in</button>"));

    const std::size_t calls = site_->requests().size();
    EXPECT_EQ(post("/unlink", form(*state_, "email=nobody%40x.org"))->status, 303u);
    EXPECT_EQ(site_->requests().size(), calls);
}

TEST_F(WebsiteRoutes, UnlinkOfAnAccountWithoutATokenNeverCallsTheWebsite) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    saved.accounts = {{"ann@example.com", "T1", ""}, {"", "", ""}};
    with_saved(saved);
    serve();
    post("/unlink", form(*state_, "email="));
    EXPECT_TRUE(site_->requests().empty());
    EXPECT_EQ(saved_now().accounts, (std::vector<state::LinkedAccount>{{"ann@example.com", "T1", ""}}));
    EXPECT_EQ(saved_now().token, "T1");
}

TEST_F(WebsiteRoutes, ForgetPlainRemovesOnlyAPlainFile) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    saved.api_token = "short";
    saved.computer_id = "C1";
    with_saved(saved);
    serve();
    state::PLAIN_FILE_LEFT.store(true);
    {
        std::ofstream plain(state::sign_in_file_path());
        plain << "{\"site\":\"x\"}";
    }
    site_->answer("POST", "/api/agent/revoke", HttpAnswer::json(503, "{}"));
    EXPECT_EQ(post("/forget-plain", form(*state_))->body, NOT_SIGNED_OUT_PAGE);
    EXPECT_TRUE(state::PLAIN_FILE_LEFT.load());
    EXPECT_EQ(saved_now().token, "T1");

    site_->answer("POST", "/api/agent/revoke", HttpAnswer::json(200, "{}"));
    EXPECT_EQ(post("/forget-plain", form(*state_))->status, 303u);
    EXPECT_EQ(raw_sent_to("/api/agent/revoke"), "{\"apiHash\":\"\",\"token\":\"T1\"}");
    EXPECT_FALSE(std::filesystem::exists(state::sign_in_file_path()));
    EXPECT_FALSE(state::PLAIN_FILE_LEFT.load());
    EXPECT_EQ(saved_now().token, "");
    EXPECT_EQ(saved_now().computer_id, "");

    // Signed out, with a sealed file: no call, the file stays.
    ASSERT_TRUE(state::save_sign_in_state(saved_now()));
    state::PLAIN_FILE_LEFT.store(true);
    const std::size_t calls = site_->requests().size();
    EXPECT_EQ(post("/forget-plain", form(*state_))->status, 303u);
    EXPECT_EQ(site_->requests().size(), calls);
    EXPECT_TRUE(std::filesystem::exists(state::sign_in_file_path()));
    EXPECT_FALSE(state::PLAIN_FILE_LEFT.load());
}

TEST_F(WebsiteRoutes, RotateStoresTheNewApiTokenOrSaysWhy) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    saved.api_token = std::string(64, 'A');
    saved.computer_id = "C1";
    saved.accounts = {{"ann@example.com", "T1", std::string(64, 'A')}};
    with_saved(saved);
    serve();

    struct Case {
        HttpAnswer answer;
        std::string_view page;
    };
    const std::vector<Case> failures = {
        {HttpAnswer::json(200, "{}"), TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(200, "{\"apiToken\":5}"), TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(200, "nope"), TOKEN_NOT_REPLACED_PAGE},
        // Nested far past the JSON reader's depth limit: not read as JSON.
        {HttpAnswer::json(200, "{\"apiToken\":\"" + API_B + "\",\"x\":" + std::string(100'000, '[') +
                                   std::string(100'000, ']') + "}"),
         TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(401, "{\"reason\":\"SIGNIN\"}"), TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(401, "{\"reason\":\"signin \"}"), TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(401, "signin"), TOKEN_NOT_REPLACED_PAGE},
        {HttpAnswer::json(403, "{}"), TOKEN_NOT_REPLACED_PAGE},
    };
    for (const auto& c : failures) {
        site_->answer("POST", "/api/agent/rotate", c.answer);
        EXPECT_EQ(post("/rotate", form(*state_))->body, c.page) << c.answer.body.substr(0, 80);
    }
    EXPECT_EQ(saved_now(), saved);
    EXPECT_EQ(raw_sent_to("/api/agent/rotate"),
              "{\"apiHash\":\"" + base::sha256_hex(std::string(64, 'A')) + "\",\"token\":\"T1\"}");

    site_->answer("POST", "/api/agent/rotate", HttpAnswer::json(401, "{\"reason\":\"signin\"}"));
    auto sign_in = post("/rotate", form(*state_));
    EXPECT_TRUE(contains(sign_in->body,
                         "<p>The website token does not match, so it was not replaced. Sign in again "
                         "with your account password.</p>"));
    EXPECT_TRUE(contains(sign_in->body, "<button type=\"submit\">Sign in</button>"));
    EXPECT_EQ(saved_now().token, "T1");

    site_->answer("POST", "/api/agent/rotate", HttpAnswer::json(200, "{\"apiToken\":\"" + API_B + "\"}"));
    auto rotated = post("/rotate", form(*state_));
    EXPECT_EQ(rotated->status, 200u);
    EXPECT_TRUE(contains(rotated->body, "Website API for this computer."));
    EXPECT_EQ(saved_now().api_token, API_B);
    EXPECT_EQ(saved_now().accounts.front().api_token, API_B);
    EXPECT_EQ(saved_on_disk()->api_token, API_B);

    sim::world()->replace_fails = true;
    site_->answer("POST", "/api/agent/rotate", HttpAnswer::json(200, "{\"apiToken\":\"" + API_A + "\"}"));
    EXPECT_EQ(post("/rotate", form(*state_))->body, TOKEN_NOT_SAVED_PAGE);
    EXPECT_EQ(saved_now().api_token, API_B);
    EXPECT_TRUE(state_->api_token_unsaved.load());

    // A saved API token that is not 64 hex digits goes as an empty hash; signed out, nothing is sent.
    sim::world()->replace_fails = false;
    state::lock_saved(*state_)->api_token = "short";
    post("/rotate", form(*state_));
    EXPECT_EQ(sent_to("/api/agent/rotate").back()["apiHash"], "");
    state::lock_saved(*state_)->token.clear();
    const std::size_t calls = site_->requests().size();
    EXPECT_EQ(post("/rotate", form(*state_))->status, 303u);
    EXPECT_EQ(site_->requests().size(), calls);
}

TEST_F(WebsiteRoutes, KickSignsOutOnlyWhenTheWebsiteEndedTheSessions) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    saved.api_token = std::string(64, 'A');
    saved.computer_id = "C1";
    saved.agent = true;
    saved.agent_token = std::string(64, 'd');
    saved.accounts = {{"a@x", "", ""}, {"b@x", "T1", ""}, {"c@x", "X", ""}, {"d@x", "X", ""}};
    saved.linked_emails = {"a@x", "b@x"};
    with_saved(saved);
    serve();

    site_->answer("POST", "/api/agent/kick", HttpAnswer::json(403, "{}"));
    auto refused = post("/kick", form(*state_));
    EXPECT_TRUE(contains(refused->body,
                         "<p>End all sessions needs the website token saved on this computer. Use "
                         "Settings on the website if it does not.</p>"));
    EXPECT_EQ(raw_sent_to("/api/agent/kick"), "{\"apiHash\":\"" + base::sha256_hex(std::string(64, 'A')) +
                                                  "\",\"revoke\":[\"X\",\"X\"],\"token\":\"T1\"}");
    EXPECT_EQ(saved_now(), saved);

    shell::ACTIVE_CONTROLS.store(2);
    shell::BANNER_HOLD_UNTIL.store(~0ull);
    site_->answer("POST", "/api/agent/kick", HttpAnswer::json(200, ""));
    auto kicked = post("/kick", form(*state_));
    EXPECT_TRUE(contains(kicked->body, "<button type=\"submit\">Sign in</button>"));
    const state::Saved after = saved_now();
    EXPECT_EQ(after.token, "");
    EXPECT_EQ(after.api_token, "");
    EXPECT_TRUE(after.accounts.empty());
    EXPECT_TRUE(after.linked_emails.empty());
    EXPECT_EQ(after.agent_token, saved.agent_token);
    EXPECT_EQ(after.computer_id, "C1");
    EXPECT_EQ(saved_on_disk(), after);
    EXPECT_EQ(shell::ACTIVE_CONTROLS.load(), 0u);
    EXPECT_EQ(shell::BANNER_HOLD_UNTIL.load(), 0u);
    EXPECT_EQ(sim::world()->console_title, "Quillrest");

    const std::size_t calls = site_->requests().size();
    EXPECT_EQ(post("/kick", form(*state_))->status, 303u);
    EXPECT_EQ(site_->requests().size(), calls);
}

TEST_F(WebsiteRoutes, KickWithoutAnAnswerSaysSo) {
    state::Saved saved = signed_out(site_->site());
    saved.token = "T1";
    with_saved(saved);
    serve();
    site_.reset();
    auto answer = post("/kick", form(*state_));
    EXPECT_EQ(answer->body, SESSIONS_NOT_ENDED_PAGE);
    EXPECT_EQ(saved_now().token, "T1");
}

}  // namespace
}  // namespace quill::page::test
