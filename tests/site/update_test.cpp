// Self-update against the fake website, with the simulated desktop answering the prompt and standing in for the
// program's own file: what is offered, what Cancel saves, every check a download must pass, and the swap.

#include "site/update.hpp"

#include "platform/sim/world.hpp"
#include "state/page_url.hpp"
#include "state/public_state.hpp"

#include "base/async/runtime.hpp"
#include "base/hash.hpp"
#include "support/fake_website.hpp"
#include "support/files.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace quill::site {
namespace {

namespace sim = platform::sim;
using ::quill::test::FakeWebsite;
using ::quill::test::HttpAnswer;

std::string manifest(std::uint32_t build, const std::string& sha) {
    return "{\"build\":" + std::to_string(build) + ",\"sha256\":\"" + sha + "\"}";
}

std::string a_program(std::size_t size, char fill = 'x') {
    std::string p(size, fill);
    p[0] = 'M';
    p[1] = 'Z';
    return p;
}

using ::quill::test::read_all;

TEST(ReleaseManifest, TakesAnUnsignedBuildAndSixtyFourHexDigits) {
    const std::string hex(64, 'a');
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {manifest(73, hex), true},
        {manifest(4294967295u, hex), true},
        {"{\"build\":73,\"sha256\":\"" + std::string(64, 'F') + "\",\"other\":1}", true},
        {"{\"build\":73.0,\"sha256\":\"" + hex + "\"}", false},
        {"{\"build\":\"73\",\"sha256\":\"" + hex + "\"}", false},
        {"{\"build\":0,\"sha256\":\"" + hex + "\"}", false},
        {"{\"build\":-1,\"sha256\":\"" + hex + "\"}", false},
        {"{\"build\":4294967296,\"sha256\":\"" + hex + "\"}", false},
        {manifest(73, std::string(63, 'a')), false},
        {manifest(73, std::string(65, 'a')), false},
        {manifest(73, " " + std::string(63, 'a')), false},
        {manifest(73, std::string(63, 'a') + "g"), false},
        {"{\"build\":73}", false},
        {"[73]", false},
        {"not json", false},
        // Nested far past the JSON reader's depth limit.
        {"{\"build\":73,\"sha256\":\"" + hex + "\",\"x\":" + std::string(100'000, '[') +
             std::string(100'000, ']') + "}",
         false},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_release_manifest(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text.substr(0, 120);
    }
    EXPECT_EQ(parse_release_manifest(cases[2].text)->sha256, std::string(64, 'f'));
}

class UpdateRound : public ::testing::Test {
protected:
    void SetUp() override {
        state::Saved saved;
        saved.site = site.site();
        saved.updates = true;
        public_state = state::make_public_state(std::move(saved));
        program_folder = sim::world()->root / "Program Files" / "Quillrest";
        std::filesystem::create_directories(program_folder);
        program = program_folder / "quillrest.exe";
        std::ofstream(program, std::ios::binary) << "old program";
        sim::world()->program_path = program;
        sim::world()->exit_throws = true;
    }

    void answer_prompt(platform::MessageBoxAnswer answer) {
        sim::world()->message_box_handler = [answer](const platform::MessageBoxRequest&) { return answer; };
    }
    void offer(std::uint32_t build, const std::string& program_bytes) {
        site.answer("GET", "/api/agent/release", HttpAnswer::json(200, manifest(build, base::sha256_hex(program_bytes))));
    }
    // One round; the exit code when the round ended the process.
    std::optional<int> round() {
        std::optional<int> code;
        auto ran = runtime.block_on([&]() -> boost::asio::awaitable<void> {
            try {
                // GCC 12: named before the co_await, not built inside it
                auto one_round = update_round(public_state, declined, exit_hooks);
                co_await std::move(one_round);
            } catch (const sim::ProcessExit& e) {
                code = e.code;
            }
        }());
        EXPECT_TRUE(ran) << ran.error().message();
        return code;
    }
    std::size_t prompts() { return sim::world()->message_boxes.size(); }
    std::size_t requests_for(const std::string& target) {
        std::size_t n = 0;
        for (const auto& r : site.requests()) n += r.target == target;
        return n;
    }

    FakeWebsite site;
    base::async::Runtime runtime;
    std::shared_ptr<state::PublicState> public_state;
    std::uint32_t declined = 0;
    // What a successful swap stops before the exit: the defaults of this build unless a test counts them.
    UpdateExitHooks exit_hooks;
    std::filesystem::path program_folder;
    std::filesystem::path program;
};

TEST_F(UpdateRound, OffersOnlyNewerBuildsThatWereNotDeclinedInThisRun) {
    answer_prompt(platform::MessageBoxAnswer::No);
    offer(72, "x");
    round();
    EXPECT_EQ(prompts(), 0u) << "build 72 is this one";

    offer(73, "x");
    round();
    ASSERT_EQ(prompts(), 1u);
    const auto box = sim::world()->message_boxes[0];
    EXPECT_EQ(box.caption, "Quillrest");
    EXPECT_TRUE(box.text.starts_with("A newer Quillrest is ready. Install it now?\n\n"));
    EXPECT_EQ(box.buttons, platform::MessageBoxButtons::YesNoCancel);
    EXPECT_TRUE(box.topmost && box.foreground);
    round();
    EXPECT_EQ(prompts(), 1u) << "73 was declined";

    offer(74, "x");
    round();
    EXPECT_EQ(prompts(), 2u);
    // A box that cannot be shown counts as No.
    sim::world()->message_box_handler = nullptr;
    offer(75, "x");
    round();
    EXPECT_EQ(declined, 75u);
    EXPECT_EQ(requests_for("/download/quillrest.exe"), 0u);
    EXPECT_EQ(read_all(program), "old program");
}

TEST_F(UpdateRound, CancelTurnsChecksOffSavesAndSaysWhereToTurnThemOn) {
    answer_prompt(platform::MessageBoxAnswer::Cancel);
    offer(73, "x");
    quill::test::CapturedLines captured;
    round();
    const std::string out = captured.out();
    EXPECT_EQ(out, "Update checks are off. Turn them on at " + state::page_url() + "\n");
    EXPECT_FALSE(state::lock_saved(*public_state)->updates);
    EXPECT_EQ(declined, 0u);

    const std::size_t asked = site.requests().size();
    round();
    EXPECT_EQ(site.requests().size(), asked) << "checks are off: no request at all";
}

// Every check a download must pass; a failure prints its reason and leaves the program file alone.
TEST_F(UpdateRound, ADownloadThatFailsACheckLeavesTheProgramUntouched) {
    answer_prompt(platform::MessageBoxAnswer::Yes);
    struct Case {
        std::string name;
        HttpAnswer download;
        std::string expected_sha_of;  // the manifest's digest is of these bytes
        std::string error;
    };
    const std::string good = a_program(PROGRAM_MIN_BYTES);
    std::string not_mz = good;
    not_mz[0] = 'Z';
    std::string one_off = good;
    one_off.back() = 'y';
    const std::vector<Case> cases = {
        {"status", HttpAnswer::json(404, "missing"), good, "the website returned 404"},
        {"short", HttpAnswer{.body = a_program(PROGRAM_MIN_BYTES - 1)}, a_program(PROGRAM_MIN_BYTES - 1),
         "the download was not a program"},
        {"long", HttpAnswer{.body = a_program(PROGRAM_MAX_BYTES + 1)}, a_program(PROGRAM_MAX_BYTES + 1),
         "the download was not a program"},
        {"not MZ", HttpAnswer{.body = not_mz}, not_mz, "the download was not a program"},
        {"digest", HttpAnswer{.body = one_off}, good, "the download did not match"},
    };
    std::uint32_t build = 73;
    for (const Case& c : cases) {
        offer(build, c.expected_sha_of);
        site.answer("GET", "/download/quillrest.exe", c.download);
        quill::test::CapturedLines captured;
        const auto exited = round();
        const std::string err = captured.err();
        EXPECT_FALSE(exited) << c.name;
        EXPECT_EQ(err, "Quillrest could not download the update: " + c.error + "\n") << c.name;
        EXPECT_EQ(declined, build) << c.name;
        EXPECT_EQ(read_all(program), "old program") << c.name;
        EXPECT_FALSE(std::filesystem::exists(program_folder / UPDATE_FILE)) << c.name;
        ++build;
    }
}

// Yes with a good download: the new program takes the old one's name, the old one is kept beside it, the new
// one is started and this process ends with 0 after the exit hooks. A download of exactly the largest size passes.
TEST_F(UpdateRound, YesSwapsTheProgramKeepsThePreviousOneStartsTheNewAndExits) {
    answer_prompt(platform::MessageBoxAnswer::Yes);
    std::ofstream(program_folder / PREVIOUS_FILE) << "an older program";
    const std::string fresh = a_program(PROGRAM_MAX_BYTES, 'n');
    offer(73, fresh);
    site.answer("GET", "/download/quillrest.exe", HttpAnswer{.body = fresh});
    int hooks = 0;
    exit_hooks = {[&hooks] { ++hooks; }, [&hooks] { ++hooks; }};

    quill::test::CapturedLines captured;
    const auto exited = round();
    EXPECT_EQ(captured.out(), "Downloading the newer Quillrest.\n");
    ASSERT_EQ(exited, 0);
    EXPECT_EQ(hooks, 2);
    EXPECT_TRUE(read_all(program) == fresh);
    EXPECT_EQ(read_all(program_folder / PREVIOUS_FILE), "old program");
    EXPECT_FALSE(std::filesystem::exists(program_folder / UPDATE_FILE));
    EXPECT_EQ(sim::world()->started_programs, std::vector<std::filesystem::path>{program});
}

// A start that fails leaves the new program in place for the next start, and the run goes on.
TEST_F(UpdateRound, AFailedStartIsReportedAndTheRunGoesOn) {
    answer_prompt(platform::MessageBoxAnswer::Yes);
    sim::world()->start_fails = true;
    const std::string fresh = a_program(PROGRAM_MIN_BYTES, 'n');
    offer(73, fresh);
    site.answer("GET", "/download/quillrest.exe", HttpAnswer{.body = fresh});
    quill::test::CapturedLines captured;
    const auto exited = round();
    const std::string err = captured.err();
    EXPECT_FALSE(exited);
    EXPECT_TRUE(err.starts_with("Quillrest could not replace itself: ")) << err;
    EXPECT_TRUE(read_all(program) == fresh);
    EXPECT_EQ(declined, 73u);
}

TEST_F(UpdateRound, LeftoverDownloadIsRemovedAtStartAndThePreviousProgramKept) {
    std::ofstream(program_folder / UPDATE_FILE) << "half";
    std::ofstream(program_folder / PREVIOUS_FILE) << "older";
    remove_update_leftover();
    EXPECT_FALSE(std::filesystem::exists(program_folder / UPDATE_FILE));
    EXPECT_TRUE(std::filesystem::exists(program_folder / PREVIOUS_FILE));
    remove_update_leftover();  // nothing left: still fine
}

}  // namespace
}  // namespace quill::site
