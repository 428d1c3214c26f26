#include "router/process_mapping.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quill::router {
namespace {

const state::PortMapping MAPPING{"45.67.89.1", "http://10.61.0.1:5000/ctl", "10.61.0.2", 18741};

TEST(ProcessMapping, TakingLeavesNone) {
    take_process_mapping();
    store_process_mapping(MAPPING);
    EXPECT_EQ(take_process_mapping(), MAPPING);
    EXPECT_EQ(take_process_mapping(), std::nullopt);
}

TEST(ProcessMapping, APoisonedCopyCountsAsEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process: the poisoning lasts for the life of the process.
    EXPECT_EXIT(
        {
            store_process_mapping(MAPPING);
            try {
                auto held = PROCESS_MAPPING.lock();
                throw std::runtime_error("a holder fails");
            } catch (const std::runtime_error&) {
            }
            store_process_mapping(MAPPING);
            const bool empty = !take_process_mapping().has_value();
            delete_mapping_at_exit();  // nothing to take: no request, no hang
            std::exit(empty ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill::router
