// The process-wide video switches: live-view drops that turn software video on, and the edition check.

#include "platform/sim/sim_windows_version.hpp"
#include "platform/sim/world.hpp"
#include "video/video_switches.hpp"
#include "video/windows_edition.hpp"
#include "support/captured_lines.hpp"

#include <gtest/gtest.h>

namespace quill::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class LiveViewDrops : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        SOFTWARE_VIDEO.store(false);
        ENCODER_GENERATION.store(0);
        set_video_notice("");
        forget_all_drops();
    }
    const Clock::time_point t0 = Clock::now();
};

TEST_F(LiveViewDrops, ThreeDropsOfOneSessionWithinTwentySecondsSwitchOnce) {
    quill::test::CapturedLines captured;
    note_live_view_drop(1, t0);
    note_live_view_drop(1, t0 + 10s);
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
    note_live_view_drop(1, t0 + 19s);
    EXPECT_TRUE(SOFTWARE_VIDEO.load());
    EXPECT_EQ(ENCODER_GENERATION.load(), 1u);
    EXPECT_EQ(video_notice(), "the live view kept dropping");
    // Already on: nothing more.
    note_live_view_drop(1, t0 + 19500ms);
    EXPECT_EQ(ENCODER_GENERATION.load(), 1u);
    EXPECT_EQ(captured.err(),
              "Quillrest: the live view kept dropping, so video is using OpenH264.\n");
}

TEST_F(LiveViewDrops, OldDropsOtherSessionsAndEndedSessionsDoNotCount) {
    note_live_view_drop(1, t0);
    note_live_view_drop(1, t0 + 5s);
    note_live_view_drop(1, t0 + 20s);  // the first is 20 s old: gone
    note_live_view_drop(2, t0 + 21s);
    note_live_view_drop(2, t0 + 22s);
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
    forget_session_drops(2);
    note_live_view_drop(3, t0 + 23s);
    note_live_view_drop(2, t0 + 23s);
    EXPECT_FALSE(SOFTWARE_VIDEO.load());
    note_live_view_drop(1, t0 + 24s);  // 5, 20, 24: three within 20 s
    EXPECT_TRUE(SOFTWARE_VIDEO.load());
}

class EditionCheck : public ::testing::Test {
protected:
    void SetUp() override { platform::sim::reset_sim_windows_version(); }
    void TearDown() override { platform::sim::reset_sim_windows_version(); }

    static void set_product_name(std::optional<std::string> name) {
        auto w = platform::sim::world();
        const auto key =
            std::make_tuple(platform::RegistryHive::LocalMachine,
                            std::string("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"), std::string("ProductName"));
        if (name) {
            w->registry[key] = *name;
        } else {
            w->registry.erase(key);
        }
    }
    static void set_server(std::uint32_t product, std::optional<std::uint32_t> rds_install_state) {
        auto [lock, facts] = platform::sim::sim_windows_version();
        facts->version = platform::WindowsVersion{10, 0, 3};
        facts->product = product;
        const auto key = std::make_tuple(
            platform::RegistryHive::LocalMachine,
            std::string("SOFTWARE\\Microsoft\\ServerManager\\ServicingStorage\\ServerComponentCache\\RDS-RD-Server"),
            std::string("InstallState"));
        if (rds_install_state) {
            facts->dwords[key] = *rds_install_state;
        } else {
            facts->dwords.erase(key);
        }
    }
};

TEST_F(EditionCheck, AServerNeedsTheSessionHostRole) {
    set_product_name("  Windows Server 2022 Datacenter ");
    set_server(0x08, 1);
    EditionInfo info = check_windows_edition();
    EXPECT_TRUE(info.supported);
    EXPECT_EQ(info.edition, "Windows Server 2022 Datacenter");
    EXPECT_EQ(info.detail,
              "Windows Server 2022 Datacenter can host a separate desktop for an agent. Name an existing "
              "session that is not the console session. Quillrest does not create a logon and does not "
              "change system files.");
    set_server(0x08, 2);
    EXPECT_FALSE(check_windows_edition().supported);
    set_server(0x08, std::nullopt);
    EXPECT_FALSE(check_windows_edition().supported);
    set_server(0xAF, std::nullopt);  // the session host product counts as the role
    EXPECT_TRUE(check_windows_edition().supported);
}

TEST_F(EditionCheck, AWorkstationOrAnUnknownVersionIsNotSupported) {
    set_product_name("Windows 10 Enterprise multi-session");
    {
        auto [lock, facts] = platform::sim::sim_windows_version();
        facts->product = 0xAF;  // multi-session, but a workstation product type
    }
    EditionInfo info = check_windows_edition();
    EXPECT_FALSE(info.supported);
    EXPECT_EQ(info.detail,
              "Windows 10 Enterprise multi-session has one interactive desktop. A separate desktop per "
              "agent needs Windows Server with the Remote Desktop Session Host role, or Windows "
              "Enterprise multi-session. Quillrest will not change system files to add it.");
    set_server(0xAF, 1);
    {
        auto [lock, facts] = platform::sim::sim_windows_version();
        facts->version.reset();
    }
    EXPECT_FALSE(check_windows_edition().supported);
}

TEST_F(EditionCheck, AnUnreadableProductNameIsThisWindowsEdition) {
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("   "),
          std::optional<std::string>(std::string(200, 'x'))}) {
        set_product_name(name);
        const EditionInfo info = check_windows_edition();
        EXPECT_EQ(info.edition, "This Windows edition");
        EXPECT_TRUE(info.detail.starts_with("This Windows edition has one interactive desktop."));
    }
}

}  // namespace
}  // namespace quill::video
