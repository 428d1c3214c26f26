// A save killed at any moment leaves public.json as one whole saved record, never a half-written one.

#include "state/sealed_file.hpp"

#include "platform/folders.hpp"
#include "platform/sim/world.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quill::state {
namespace {

namespace fs = std::filesystem;

using ::quill::test::read_all;

TEST(SaveKill, TheFileIsAlwaysOneOfTheSavedRecords) {
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> wait_us(0, 20000);
    int checked = 0;
    for (int round = 0; round < 40; ++round) {
        const fs::path folder = platform::temp_folder() / ("kill-" + std::to_string(round));
        fs::create_directories(folder);
        // The child's simulated computer is kept in the folder too.
        const std::string data_home = "XDG_DATA_HOME=" + (folder / "data").string();
        char* const child_env[] = {const_cast<char*>(data_home.c_str()), nullptr};
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execle(SAVE_LOOP_CHILD, SAVE_LOOP_CHILD, folder.c_str(), static_cast<char*>(nullptr), child_env);
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Once the child has saved at least once, kill it at a random moment of its loop.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!fs::exists(folder / "identity") && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

        // Take over the child's simulated user, so its seal opens here.
        std::istringstream identity(read_all(folder / "identity"));
        std::string root, guid, sid;
        ASSERT_TRUE(std::getline(identity, root) && std::getline(identity, guid) && std::getline(identity, sid));
        {
            auto w = platform::sim::world();
            w->machine_guid = guid;
            w->user_sid = sid;
            fs::create_directories(w->root / "keys");
            fs::copy_file(fs::path(root) / "keys" / (sid + ".key"), w->root / "keys" / (sid + ".key"),
                          fs::copy_options::overwrite_existing);
        }
        fs::remove_all(root);

        auto plain = unseal_bytes(read_all(folder / "public.json"));
        ASSERT_TRUE(plain) << "round " << round << ": the file does not unseal";
        auto saved = read_saved_json(*plain);
        ASSERT_TRUE(saved) << "round " << round << ": " << saved.error().message();
        ASSERT_EQ(saved->token.rfind("t", 0), 0u);
        ASSERT_EQ(saved->name, "kill test");
        ASSERT_EQ(saved->accounts.size(), 1u);
        EXPECT_EQ(saved->accounts[0].token, saved->token);
        EXPECT_EQ(*plain, write_saved_json(*saved));  // exactly the text that was saved
        ++checked;
    }
    EXPECT_EQ(checked, 40);
}

}  // namespace
}  // namespace quill::state
