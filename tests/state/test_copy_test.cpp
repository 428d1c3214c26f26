// The test-copy switch: both variables or neither, and the port rules.

#include "state/test_copy.hpp"

#include "platform/environment.hpp"

#include <gtest/gtest.h>

namespace quill::state {
namespace {

class TestCopyEnv : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        platform::set_env_var("QUILLREST_TEST_PORT", std::nullopt);
        platform::set_env_var("QUILLREST_CONFIG_DIR", std::nullopt);
    }
    static void set(const std::optional<std::string>& port, const std::optional<std::string>& folder) {
        platform::set_env_var("QUILLREST_TEST_PORT", port);
        platform::set_env_var("QUILLREST_CONFIG_DIR", folder);
    }
};

TEST_F(TestCopyEnv, VariablesGiveTheTestCopyOrTheSentence) {
    struct Case {
        std::optional<std::string> port, folder;
        int accepted_port;  // 0: refused with `error`
        std::string error;
    };
    const std::string not_a_port = "QUILLREST_TEST_PORT is not a port.";
    const std::string reserved = "QUILLREST_TEST_PORT must not be 18740 or 18741.";
    const std::string needs_folder = "A test copy needs QUILLREST_CONFIG_DIR.";
    const Case cases[] = {
        {" 18750 ", "/tmp/q", 18750, ""},
        {"\t+18750\n", "/tmp/q", 18750, ""},
        {"65535", "/tmp/q", 65535, ""},
        {"+", "/tmp/q", 0, not_a_port},
        {"-18750", "/tmp/q", 0, not_a_port},
        {"++18750", "/tmp/q", 0, not_a_port},
        {"18750a", "/tmp/q", 0, not_a_port},
        {"18 750", "/tmp/q", 0, not_a_port},
        {"65536", "/tmp/q", 0, not_a_port},
        {"99999999999999999999", "/tmp/q", 0, not_a_port},
        {"18740", "/tmp/q", 0, reserved},
        {"18741", "/tmp/q", 0, reserved},
        {"0", "/tmp/q", 0, reserved},
        {"abc", std::nullopt, 0, needs_folder},  // the folder is looked at first
        {"18750", "   ", 0, needs_folder},
        {"18750", "", 0, needs_folder},
        {std::nullopt, "/tmp/q", 0, "A test copy needs QUILLREST_TEST_PORT."},
        {"  ", "/tmp/q", 0, "A test copy needs QUILLREST_TEST_PORT."},
    };
    for (const auto& c : cases) {
        set(c.port, c.folder);
        auto got = check_test_copy_env();
        const std::string what = "port [" + c.port.value_or("unset") + "] folder [" + c.folder.value_or("unset") + "]";
        if (c.accepted_port == 0) {
            ASSERT_FALSE(got) << what;
            EXPECT_EQ(got.error().message(), c.error) << what;
            continue;
        }
        ASSERT_TRUE(got) << what << ": " << got.error().message();
        EXPECT_EQ(got->page_port, c.accepted_port) << what;
        EXPECT_EQ(got->config_dir, std::optional<std::filesystem::path>("/tmp/q")) << what;
        EXPECT_TRUE(got->test_copy);
        EXPECT_FALSE(got->router_ports || got->website_loop || got->update_checks || got->open_page || got->tray);
    }
}

TEST_F(TestCopyEnv, NeitherVariableGivesTheNormalCopy) {
    for (const auto& blank : {std::optional<std::string>(), std::optional<std::string>(" ")}) {
        set(blank, blank);
        auto got = check_test_copy_env();
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->config_dir);
        EXPECT_EQ(got->page_port, 18740);
        EXPECT_FALSE(got->test_copy);
        EXPECT_TRUE(got->router_ports && got->website_loop && got->update_checks && got->open_page && got->tray);
    }
    // Unset holder: readers take the normal values.
    EXPECT_EQ(TEST_COPY.get(), nullptr);
    EXPECT_EQ(current_test_copy().page_port, 18740);
    EXPECT_FALSE(current_test_copy().config_dir);
}

TEST(SetOnce, TheFirstValueStays) {
    base::SetOnce<int> holder;
    EXPECT_EQ(holder.get(), nullptr);
    EXPECT_TRUE(holder.set(1));
    EXPECT_FALSE(holder.set(2));
    ASSERT_NE(holder.get(), nullptr);
    EXPECT_EQ(*holder.get(), 1);
}

}  // namespace
}  // namespace quill::state
