// The simulated desktop's own behaviour: its seal is bound to the simulated user and computer, its failure
// switches reach the seam, and it records what the program did.

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/seal.hpp"
#include "platform/sim/world.hpp"
#include "platform/system_info.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

namespace quill::platform {
namespace {

const std::vector<std::uint8_t> plain{'k', 'e', 'y'};

TEST(SimSeal, OnlyTheSameUserOnTheSameComputerUnseals) {
    auto sealed = seal_for_user(plain, "Quillrest");
    ASSERT_TRUE(sealed);
    const auto original = *sim::world();

    sim::world()->user_sid = "S-1-5-21-1-2-3-1002";
    EXPECT_FALSE(unseal_for_user(*sealed)) << "another user";

    sim::world()->user_sid = original.user_sid;
    sim::world()->machine_guid = "00000000-0000-0000-0000-000000000000";
    EXPECT_FALSE(unseal_for_user(*sealed)) << "another computer";

    sim::world()->machine_guid = original.machine_guid;
    EXPECT_EQ(unseal_for_user(*sealed), plain);
}

TEST(SimSeal, KeyFileIsReadableByTheUserAlone) {
    ASSERT_TRUE(seal_for_user(plain, "Quillrest"));
    auto w = sim::world();
    struct stat st{};
    ASSERT_EQ(::stat((w->root / "keys" / (w->user_sid + ".key")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SimWorld, FailureSwitchesReachTheSeam) {
    {
        auto w = sim::world();
        w->seal_refused = true;
        w->random_fails = true;
        w->replace_fails = true;
        w->console_refused = true;
        w->dpi_refused = true;
    }
    EXPECT_FALSE(seal_for_user(plain, "Quillrest"));
    std::vector<std::uint8_t> b(8);
    EXPECT_FALSE(system_random(b));
    auto dir = sim::world()->temp;
    std::ofstream(dir / "a") << "a";
    EXPECT_FALSE(replace_file(dir / "a", dir / "b"));
    EXPECT_FALSE(set_console_title("Quillrest"));
    EXPECT_FALSE(set_dpi_awareness_per_monitor_v2());

    sim::reset_world();
    EXPECT_TRUE(seal_for_user(plain, "Quillrest"));
    EXPECT_TRUE(set_console_title("Quillrest"));
    EXPECT_EQ(sim::world()->console_title, std::optional<std::string>("Quillrest"));
}

TEST(SimWorld, RecordsProgramsAndAnswersIcaclsLikeWindows) {
    auto file = sim::world()->temp / "public.json";
    std::ofstream(file) << "{}";
    ::chmod(file.c_str(), 0644);
    auto code = run_process("icacls", {file.string(), "/inheritance:r", "/grant:r", "quill:F", "*S-1-5-18:F"});
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto missing = run_process("no-such-tool", {});
    EXPECT_FALSE(missing);
    auto w = sim::world();
    ASSERT_EQ(w->processes.size(), 2u);
    EXPECT_EQ(w->processes[0].args[3], "quill:F");
    EXPECT_EQ(w->processes[1].program, "no-such-tool");
}

TEST(SimWorld, AdaptersAreTheMachinesOwnUnlessScripted) {
    auto real = adapter_addresses();
    bool has_loopback = false;
    for (const auto& a : real) has_loopback |= a.loopback && a.address == "127.0.0.1";
    EXPECT_TRUE(has_loopback);

    sim::world()->adapters = std::vector<AdapterAddress>{{"Ethernet", "192.0.2.10", false, false, true, 7}};
    auto scripted = adapter_addresses();
    ASSERT_EQ(scripted.size(), 1u);
    EXPECT_EQ(scripted[0].address, "192.0.2.10");
}

TEST(SimWorld, EachResetIsANewComputer) {
    auto first = *sim::world();
    sim::reset_world();
    auto second = *sim::world();
    EXPECT_NE(first.machine_guid, second.machine_guid);
    EXPECT_NE(first.user_sid, second.user_sid);
    EXPECT_NE(first.root, second.root);
    EXPECT_EQ(current_user_sid(), std::optional<std::string>(second.user_sid));
}

}  // namespace
}  // namespace quill::platform
