// Loading public.json at start, and the account and name bookkeeping while running.

#include "state/sign_in_state.hpp"

#include "state/computer_name.hpp"
#include "state/machine_id.hpp"

#include "platform/environment.hpp"
#include "platform/folders.hpp"
#include "platform/registry.hpp"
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

class SignIn : public testing::Test {
protected:
    fs::path folder = platform::temp_folder() / "config";
    fs::path path = folder / "public.json";
    const std::string key = std::string(64, 'c');

    void SetUp() override {
        fs::create_directories(folder);
        PLAIN_FILE_LEFT.store(false);
    }
    void TearDown() override { platform::set_env_var("QUILL_PUBLIC_SITE", std::nullopt); }
    void write(const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }
    std::string plain_file() const {
        return R"({"site":"https://example.test","name":"Den","computer_id":"c1","token":"t1","api_token":"a1",)"
               R"("public_key":")" + key + R"(","name_locked":true,"sharing":false,"agent_token":"door"})";
    }
};

TEST_F(SignIn, APlainFileWithItsMachineIdKeepsTheSignInAndIsSealed) {
    save_machine_id_in(folder, key);
    write(plain_file());
    Saved s = load_sign_in_state_from(path);
    EXPECT_EQ(s.token, "t1");
    EXPECT_EQ(s.computer_id, "c1");
    EXPECT_EQ(s.public_key, key);
    ASSERT_EQ(s.accounts.size(), 1u);  // made from the lone token
    auto sealed = unseal_bytes(read_all(path));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*sealed, write_saved_json(s));
    EXPECT_FALSE(PLAIN_FILE_LEFT.load());
}

TEST_F(SignIn, APlainFileFromElsewhereLosesItsSignInButKeepsTheRest) {
    write(plain_file());  // no machine.id here
    Saved s = load_sign_in_state_from(path);
    EXPECT_EQ(s.site, "https://example.test");
    EXPECT_EQ(s.name, "Den");
    EXPECT_FALSE(s.sharing);
    EXPECT_EQ(s.agent_token, "door");
    EXPECT_TRUE(s.computer_id.empty() && s.token.empty() && s.api_token.empty() && s.accounts.empty());
    EXPECT_FALSE(s.name_locked);
    EXPECT_EQ(s.public_key.size(), 64u);
    EXPECT_NE(s.public_key, key);
    EXPECT_TRUE(unseal_bytes(read_all(path)));
    EXPECT_EQ(read_machine_id_in(folder), s.public_key);  // machine.id names the id in use
}

TEST_F(SignIn, APlainFileThatCannotBeSealedStaysAndIsUsed) {
    save_machine_id_in(folder, key);
    write(plain_file());
    world()->seal_refused = true;
    Saved s = load_sign_in_state_from(path);
    EXPECT_EQ(s.token, "t1");
    EXPECT_EQ(read_all(path), plain_file());
    EXPECT_TRUE(PLAIN_FILE_LEFT.load());
    PLAIN_FILE_LEFT.store(false);
    SEAL_FAILED.store(false);
}

TEST_F(SignIn, ASealedFileReadsBackAsSaved) {
    Saved saved = normalise_saved(Saved{.site = "s", .name = "n", .token = "t"});
    ASSERT_TRUE(save_sign_in_file(path, saved));
    EXPECT_EQ(load_sign_in_state_from(path), saved);
    EXPECT_EQ(read_machine_id_in(folder), saved.public_key);
}

TEST_F(SignIn, UnusableFilesGiveAFreshRecord) {
    platform::set_env_var("QUILL_PUBLIC_SITE", std::string(" http://127.0.0.1:9 "));
    auto sealed = seal_bytes(R"({"site":"s"})");  // sealed, but not a record
    const std::string unusable[] = {
        "",  // empty: stays until the next save
        " " + plain_file(),
        "\xef\xbb\xbf" + plain_file(),
        "{\"site\": \"s\", \"name\": \"n\", \"token\": null}",
        "QRDP",
        "QRDP garbage",
        *sealed,
    };
    for (const auto& bytes : unusable) {
        write(bytes);
        Saved s = load_sign_in_state_from(path);
        EXPECT_EQ(s.site, " http://127.0.0.1:9 ") << bytes;
        EXPECT_EQ(s.name, "QUILL-SIM");
        EXPECT_TRUE(s.token.empty());
        EXPECT_TRUE(s.ask_view);
        EXPECT_FALSE(s.upnp);
        EXPECT_TRUE(s.windows_name.empty());
        EXPECT_EQ(read_all(path), bytes) << "a fresh record is not written here";
    }
}

TEST_F(SignIn, AFreshRecordTakesItsKeyFromMachineId) {
    save_machine_id_in(folder, key);
    Saved s = load_sign_in_state_from(path);  // no public.json at all
    EXPECT_EQ(s.public_key, key);
    EXPECT_EQ(s.site, DEFAULT_SITE);

    fs::remove(folder / "machine.id");
    Saved other = load_sign_in_state_from(path);
    EXPECT_EQ(other.public_key.size(), 64u);
    EXPECT_EQ(read_machine_id_in(folder), other.public_key);
}

class Accounts : public SignIn {
protected:
    std::atomic<bool> unsaved{false};
    base::NamedLock<Saved> saved{"saved", Saved{}};
    void SetUp() override {
        SignIn::SetUp();
        auto g = saved.lock();
        (*g)->site = "s";
        (*g)->name = "n";
        (*g)->token = "t2";
        (*g)->api_token = "old";
        (*g)->accounts = {{"a", "t1", "x"}, {"b", "t2", "old"}, {"c", "t2", "old"}};
    }
    Saved now() { return **saved.lock(); }
};

TEST_F(Accounts, StoreApiTokenTakesOnlySixtyFourHexDigits) {
    for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a')}) {
        ASSERT_TRUE(store_api_token(saved, unsaved, bad, path));
        EXPECT_EQ(now().api_token, "old");
    }
    EXPECT_FALSE(fs::exists(path));

    const std::string upper(64, 'A');
    ASSERT_TRUE(store_api_token(saved, unsaved, upper, path));
    EXPECT_EQ(now().api_token, upper);
    EXPECT_EQ(now().accounts[1].api_token, upper);  // the first account of the current token only
    EXPECT_EQ(now().accounts[2].api_token, "old");
    EXPECT_EQ(load_sign_in_state_from(path).api_token, upper);
    EXPECT_FALSE(unsaved.load());
}

TEST_F(Accounts, AFailedSaveKeepsThePreviousToken) {
    world()->replace_fails = true;
    ASSERT_TRUE(store_api_token(saved, unsaved, std::string(64, 'b'), path));
    EXPECT_EQ(now().api_token, "old");
    EXPECT_EQ(now().accounts[1].api_token, "old");
    EXPECT_TRUE(unsaved.load());
    world()->replace_fails = false;
    // The token already held clears the flag without a save.
    const std::string held(64, 'd');
    (*saved.lock())->api_token = held;
    ASSERT_TRUE(store_api_token(saved, unsaved, held, path));
    EXPECT_FALSE(unsaved.load());
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(Accounts, DropCurrentAccountFallsBackToTheFirstLeft) {
    auto left = drop_current_account(saved, path);
    ASSERT_TRUE(left);
    EXPECT_TRUE(*left);
    EXPECT_EQ(now().accounts, (std::vector<LinkedAccount>{{"a", "t1", "x"}}));
    EXPECT_EQ(now().token, "t1");
    EXPECT_EQ(now().api_token, "x");
    left = drop_current_account(saved, path);
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
    EXPECT_TRUE(now().token.empty() && now().api_token.empty());
    EXPECT_EQ(load_sign_in_state_from(path).token, "");
}

TEST(ReportedName, GenericAndLockedNames) {
    struct Case {
        std::string name;
        bool locked;
        std::string previous;
        std::pair<std::string, bool> result;
    };
    const std::string pc = "STUDIO";
    const Case cases[] = {
        {"DESKTOP-AB12CD3", true, "", {pc, false}},
        {"DESKTOP-ab12cd3", true, "", {"DESKTOP-ab12cd3", true}},
        {"WIN-", true, "", {"WIN-", true}},
        {"WIN-7Q", true, "", {pc, false}},
        {"DESKTOP-ABCDEFGH", true, "", {"DESKTOP-ABCDEFGH", true}},  // 16 bytes: not generic
        {"STUDIO", true, "", {pc, false}},
        {"Den", true, "Den", {pc, false}},  // what Windows used to be called
        {"Den", false, "", {pc, false}},
        {"", true, "", {pc, false}},
        {"Den", true, "OLD", {"Den", true}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_reported_name(c.name, c.locked, pc, c.previous), c.result) << c.name;
    }
}

TEST(ReportedName, RefreshFollowsTheComputerName) {
    Saved s;
    s.name = "QUILL-SIM";
    EXPECT_TRUE(refresh_reported_name(s));  // a fresh record's empty windows_name
    EXPECT_EQ(s.windows_name, "QUILL-SIM");
    EXPECT_FALSE(refresh_reported_name(s));
}

TEST(ComputerName, RegistryThenHostNameThenVariableThenQuill) {
    const auto key = std::make_tuple(platform::RegistryHive::LocalMachine,
                                     std::string("SYSTEM\\CurrentControlSet\\Control\\ComputerName\\ActiveComputerName"),
                                     std::string("ComputerName"));
    world()->registry[key] = std::string(50, 'N');
    EXPECT_EQ(computer_name(), std::string(42, 'N'));
    world()->registry[key] = " \t ";
    EXPECT_EQ(computer_name(), "quill-sim");
    world()->dns_host_name = "  ";
    platform::set_env_var("COMPUTERNAME", std::string(" raw "));
    EXPECT_EQ(computer_name(), " raw ");
    platform::set_env_var("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(computer_name(), "Quill");
}

}  // namespace
}  // namespace quill::state
