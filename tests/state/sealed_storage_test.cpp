// Sealing, the access-list lock-down, whole-file saves and machine.id.

#include "state/machine_id.hpp"
#include "state/sealed_file.hpp"
#include "state/test_copy.hpp"

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/sim/world.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quill::state {
namespace {

namespace fs = std::filesystem;
using platform::sim::world;

using ::quill::test::read_all;

Saved record(std::string token) {
    Saved s;
    s.site = "https://example.test";
    s.name = "n";
    s.token = std::move(token);
    return s;
}

TEST(Seal, MagicThenBlobAndOnlyThisUserOpensIt) {
    auto sealed = seal_bytes("{\"token\":\"secret\"}");
    ASSERT_TRUE(sealed);
    EXPECT_TRUE(sealed->starts_with("QRDP"));
    EXPECT_EQ(sealed->find("secret"), std::string::npos);
    EXPECT_EQ(unseal_bytes(*sealed), std::optional<std::string>("{\"token\":\"secret\"}"));

    EXPECT_FALSE(unseal_bytes("QRDP"));
    EXPECT_FALSE(unseal_bytes("QRD"));
    EXPECT_FALSE(unseal_bytes("XRDP" + sealed->substr(4)));
    world()->user_sid = "S-1-5-21-1-2-3-1002";  // another Windows user of this computer
    EXPECT_FALSE(unseal_bytes(*sealed));

    world()->seal_refused = true;
    EXPECT_FALSE(seal_bytes("x"));
}

TEST(LockDown, GrantsTheTokenUsersSidNotTheNameInUsername) {
    const fs::path file = platform::temp_folder() / "public.json";
    std::ofstream(file) << "x";
    // Anyone can set USERNAME; it must not decide who gets access.
    platform::set_env_var("USERNAME", std::string("Everyone"));
    lock_down_file(file);
    lock_down_file(platform::temp_folder());
    platform::set_env_var("USERNAME", std::nullopt);

    const std::string sid = world()->user_sid;
    auto runs = world()->processes;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].program, "icacls");
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{platform::path_to_utf8(file), "/inheritance:r", "/grant:r",
                                                      "*" + sid + ":F", "*S-1-5-18:F"}));
    EXPECT_EQ(runs[1].args, (std::vector<std::string>{platform::path_to_utf8(platform::temp_folder()),
                                                      "/inheritance:r", "/grant:r", "*" + sid + ":(OI)(CI)F",
                                                      "*S-1-5-18:(OI)(CI)F"}));

    // Without a usable SID nothing is run.
    world()->processes.clear();
    for (const char* bad : {"", "S-1-5-21 /grant Everyone:F", "Everyone"}) {
        world()->user_sid = bad;
        lock_down_file(file);
    }
    EXPECT_TRUE(world()->processes.empty());
}

TEST(SaveSignIn, ReplacesTheFileWholeThroughTheSavingSibling) {
    const fs::path folder = platform::temp_folder() / "new" / "folder";
    const fs::path path = folder / "other-name.json";
    ASSERT_TRUE(save_sign_in_file(path, record("one")));
    auto opened = unseal_bytes(read_all(path));
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, write_saved_json(record("one")));
    EXPECT_FALSE(fs::exists(folder / "other-name.json.saving"));

    // The temporary sibling is always public.json.saving, locked down before it is filled, then the target.
    auto runs = world()->processes;
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].args.front(), platform::path_to_utf8(folder / "public.json.saving"));
    EXPECT_EQ(runs[1].args.front(), platform::path_to_utf8(path));
}

TEST(SaveSignIn, FailuresLeaveThePreviousFile) {
    const fs::path path = platform::temp_folder() / "public.json";
    ASSERT_TRUE(save_sign_in_file(path, record("old")));
    const std::string before = read_all(path);

    world()->replace_fails = true;
    auto failed = save_sign_in_file(path, record("new"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "could not replace the sign-in file");
    EXPECT_EQ(read_all(path), before);
    EXPECT_FALSE(fs::exists(platform::temp_folder() / "public.json.saving"));
    world()->replace_fails = false;

    SEAL_FAILED.store(false);
    world()->seal_refused = true;
    failed = save_sign_in_file(path, record("new"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "could not seal the sign-in file");
    EXPECT_TRUE(SEAL_FAILED.load());
    EXPECT_EQ(read_all(path), before);
    SEAL_FAILED.store(false);

    // Still succeeds without the tool: the file keeps its inherited access list.
    world()->seal_refused = false;
    world()->process_handler = nullptr;
    EXPECT_TRUE(save_sign_in_file(path, record("new")));
}

TEST(SignInPath, BesideTheProgramWhileNoTestCopyIsSet) {
    ASSERT_EQ(TEST_COPY.get(), nullptr);
    EXPECT_EQ(sign_in_file_path(), platform::program_path()->parent_path() / "public.json");
}

class MachineId : public testing::Test {
protected:
    fs::path folder = platform::temp_folder() / "config";
    std::string guid = world()->machine_guid;
    std::string sid = world()->user_sid;
    void write(const std::string& text) {
        fs::create_directories(folder);
        std::ofstream(folder / "machine.id", std::ios::binary) << text;
    }
};

TEST_F(MachineId, SaveWritesIdGuidSidAndOneLineFeed) {
    const std::string id(64, 'a');
    save_machine_id_in(folder, id);
    EXPECT_EQ(read_all(folder / "machine.id"), id + " " + guid + " " + sid + "\n");
    EXPECT_EQ(read_machine_id_in(folder), id);
    EXPECT_FALSE(fs::exists(folder / "machine.id.saving"));

    save_machine_id_in(folder, std::string(15, 'a'));  // not an id: the file stays
    save_machine_id_in(folder, std::string(64, 'g'));
    EXPECT_EQ(read_machine_id_in(folder), id);
}

TEST_F(MachineId, ReadsOnlyAFileOfThisComputerAndUser) {
    const std::string id16 = "0123456789ABCDEF", id128(128, 'f');
    struct Case {
        std::string text;
        std::optional<std::string> id;
    };
    const Case cases[] = {
        {id16 + " " + guid + " " + sid + "\n", id16},  // upper case kept as it stands
        {id128 + " " + guid + " " + sid + "\n", id128},
        {id16 + " " + guid + " " + sid + "\r\n", id16},
        {"  " + id16 + " " + guid + " " + sid, id16},
        {id16.substr(1) + " " + guid + " " + sid + "\n", std::nullopt},
        {id128 + "f " + guid + " " + sid + "\n", std::nullopt},
        {id16 + "  " + guid + " " + sid + "\n", std::nullopt},  // two spaces: an empty GUID part
        {id16 + " " + guid + " " + sid + " extra\n", std::nullopt},
        {id16 + " " + guid + " S-1-5-21-9-9-9-1001\n", std::nullopt},  // another user
        {id16 + " 00000000-0000-0000-0000-000000000000 " + sid + "\n", std::nullopt},  // another computer
        {id16 + " " + guid + "\n", std::nullopt},
        {"", std::nullopt},
        {id16 + " " + guid + " " + sid + "\xff\n", std::nullopt},
    };
    for (const auto& c : cases) {
        write(c.text);
        EXPECT_EQ(read_machine_id_in(folder), c.id) << c.text;
    }
    EXPECT_FALSE(read_machine_id_in(platform::temp_folder() / "none"));
}

TEST_F(MachineId, NoIdentityMeansNoIdAndNoWrite) {
    write(std::string(16, 'a') + " " + guid + " " + sid + "\n");
    world()->registry.clear();  // no MachineGuid
    EXPECT_FALSE(read_machine_id_in(folder));
    save_machine_id_in(folder, std::string(32, 'b'));
    EXPECT_EQ(read_all(folder / "machine.id").substr(0, 16), std::string(16, 'a'));
}

}  // namespace
}  // namespace quill::state
