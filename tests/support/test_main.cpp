// The main of every test binary.

#include "base/output.hpp"
#include "platform/std_streams.hpp"
#ifdef _WIN32
#include "support/wine.hpp"
#endif

#include <gtest/gtest.h>

#ifdef QUILL_SIM
#include "platform/sim/world.hpp"

namespace {

// Each test starts on a fresh simulated computer.
class FreshWorld : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { quill::platform::sim::reset_world(); }
};

}  // namespace
#endif

int main(int argc, char** argv) {
    // Lines leave as the program's do.
    quill::base::set_std_writer(&quill::platform::write_std_stream);
#ifdef QUILL_SIM
    // A fresh computer from the start: a test binary never opens the computer a program run keeps.
    quill::platform::sim::reset_world();
#endif
    testing::InitGoogleTest(&argc, argv);
#ifdef _WIN32
    quill::test::fail_skips_in_ci();
#endif
#ifdef QUILL_SIM
    testing::UnitTest::GetInstance()->listeners().Append(new FreshWorld);
#endif
    int result = RUN_ALL_TESTS();
#ifdef QUILL_SIM
    quill::platform::sim::remove_world_files();
#endif
    return result;
}
