// The simulated desktop's own behaviour: its seal is bound to the simulated user and computer, its failure
// switches reach the seam, and it records what the program did.

#include "platform/console.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "platform/network.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "platform/seal.hpp"
#include "platform/sim/world.hpp"
#include "platform/system_info.hpp"
#include "support/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
    EXPECT_FALSE(std::filesystem::exists(first.root)) << "a fresh computer's folder goes with the next reset";
}

using ::quill::test::read_all;

TEST(SimWorldStore, AKeptComputerOpensAgainAsTheSameComputer) {
    const auto folder = sim::world()->temp / "kept";
    ASSERT_TRUE(sim::open_world(folder));
    const auto first = *sim::world();
    EXPECT_EQ(first.root, folder);
    EXPECT_EQ(registry_text(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Cryptography", "MachineGuid", 256)->text,
              first.machine_guid);
    auto sealed = seal_for_user(plain, "Quillrest");
    ASSERT_TRUE(sealed);
    std::ofstream(first.folders.at(KnownFolder::Documents) / "note.txt") << "kept";
    struct stat st{};
    ASSERT_EQ(::stat((folder / "computer.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // What only this run changed is gone; what the computer keeps is read back.
    {
        auto w = sim::world();
        w->machine_guid = "00000000-0000-0000-0000-000000000000";
        w->registry.clear();
        w->seal_refused = true;
    }
    const std::string record = read_all(folder / "computer.json");
    ASSERT_TRUE(sim::open_world(folder));
    const auto again = *sim::world();
    EXPECT_EQ(again.machine_guid, first.machine_guid);
    EXPECT_EQ(again.user_sid, first.user_sid);
    EXPECT_EQ(again.registry, first.registry);
    EXPECT_EQ(again.folders, first.folders);
    EXPECT_FALSE(again.seal_refused);
    EXPECT_EQ(unseal_for_user(*sealed), plain);
    EXPECT_EQ(read_all(known_folder(KnownFolder::Documents).value() / "note.txt"), "kept");
    EXPECT_EQ(read_all(folder / "computer.json"), record) << "opening does not write";

    const auto another = sim::world()->temp / "another";
    ASSERT_TRUE(sim::open_world(another));
    EXPECT_NE(sim::world()->machine_guid, first.machine_guid) << "another folder is another computer";
    EXPECT_FALSE(unseal_for_user(*sealed));
}

TEST(SimWorldStore, ADamagedComputerIsAnErrorThatNamesItsFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& folder, const std::string& sid)> damage;
        const char* says;
    };
    auto rewrite = [](const std::filesystem::path& file, const std::string& from, const std::string& to) {
        std::string text = read_all(file);
        text.replace(text.find(from), from.size(), to);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    };
    const std::vector<Case> cases = {
        {"cut short", [](const auto& f, const auto&) { std::ofstream(f / "computer.json") << "{\"format\": 1,"; },
         "computer.json does not read"},
        {"empty", [](const auto& f, const auto&) { std::ofstream(f / "computer.json", std::ios::trunc); },
         "computer.json does not read"},
        {"a later format", [&](const auto& f, const auto&) { rewrite(f / "computer.json", "\"format\": 1", "\"format\": 2"); },
         "computer.json is of format 2, not 1"},
        {"no GUID", [&](const auto& f, const auto&) { rewrite(f / "computer.json", "\"machine_guid\": \"", "\"machine_guid\": \"x"); },
         "its machine GUID is not a GUID"},
        {"no hive", [&](const auto& f, const auto&) { rewrite(f / "computer.json", "HKLM", "HKXX"); },
         "unknown hive \"HKXX\""},
        {"key cut short", [](const auto& f, const auto& sid) { std::filesystem::resize_file(f / "keys" / (sid + ".key"), 5); },
         "the user's sealing key is missing or not whole"},
        {"key gone", [](const auto& f, const auto& sid) { std::filesystem::remove(f / "keys" / (sid + ".key")); },
         "the user's sealing key is missing or not whole"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto temp = sim::world()->temp;
        const auto folder = temp / ("damaged-" + std::to_string(n));
        ASSERT_TRUE(sim::open_world(folder)) << c.what;
        c.damage(folder, sim::world()->user_sid);
        const std::string record = read_all(folder / "computer.json");
        ASSERT_TRUE(sim::open_world(temp / ("other-" + std::to_string(n++))));
        const std::string other_guid = sim::world()->machine_guid;

        auto opened = sim::open_world(folder);
        ASSERT_FALSE(opened) << c.what;
        EXPECT_TRUE(opened.error().message().starts_with("The simulated computer in " + folder.string() + " is damaged: "))
            << opened.error().message();
        EXPECT_TRUE(opened.error().message().ends_with(". Remove that folder to start a new computer there."))
            << opened.error().message();
        EXPECT_NE(opened.error().message().find(c.says), std::string::npos) << opened.error().message();
        EXPECT_EQ(sim::world()->machine_guid, other_guid) << c.what << ": the world stays as it was";
        EXPECT_EQ(read_all(folder / "computer.json"), record) << c.what << ": nothing is made afresh";
    }
}

TEST(SimWorldStore, AProgramRunKeepsItsComputerBesideItsTestFolderOrInTheUsersDataFolder) {
    struct Case {
        std::optional<std::string> config, data, home;
        std::optional<std::string> folder;  // nothing: an error
    };
    const std::vector<Case> cases = {
        {"/srv/copy", "/data", "/home/ann", "/srv/copy-sim"},
        {" /srv/copy/ ", std::nullopt, std::nullopt, "/srv/copy-sim"},
        {"  ", "/data", "/home/ann", "/data/quillrest-sim"},
        {std::nullopt, "relative/data", "/home/ann", "/home/ann/.local/share/quillrest-sim"},
        {std::nullopt, std::nullopt, "/home/ann", "/home/ann/.local/share/quillrest-sim"},
        {std::nullopt, "", "", std::nullopt},
    };
    const char* names[] = {"QUILLREST_CONFIG_DIR", "XDG_DATA_HOME", "HOME"};
    std::optional<std::string> saved[3];
    for (int i = 0; i < 3; ++i) saved[i] = env_var(names[i]);
    for (const auto& c : cases) {
        ASSERT_TRUE(set_env_var(names[0], c.config));
        ASSERT_TRUE(set_env_var(names[1], c.data));
        ASSERT_TRUE(set_env_var(names[2], c.home));
        auto folder = sim::world_store_folder();
        if (c.folder) {
            ASSERT_TRUE(folder) << *c.folder;
            EXPECT_EQ(folder->string(), *c.folder);
        } else {
            ASSERT_FALSE(folder);
            EXPECT_EQ(folder.error().message(), "The simulated computer has no folder to live in: set HOME or XDG_DATA_HOME.");
        }
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(set_env_var(names[i], saved[i]));
}

}  // namespace
}  // namespace quill::platform
