// The main of every test binary.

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
    testing::InitGoogleTest(&argc, argv);
#ifdef QUILL_SIM
    testing::UnitTest::GetInstance()->listeners().Append(new FreshWorld);
#endif
    int result = RUN_ALL_TESTS();
#ifdef QUILL_SIM
    quill::platform::sim::remove_world_files();
#endif
    return result;
}
