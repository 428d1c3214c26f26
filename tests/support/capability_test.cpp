// A test that lacks something of the machine: a failure in CI, a skip with its reason elsewhere, and nothing at all
// when the thing is there. The outcomes are caught as gtest records them, not as this test's own.

#include "support/capability.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {
namespace {

// Sets or clears the CI variable for one scope, and puts back what was there.
class CiVariable {
public:
    explicit CiVariable(const char* value) {
        if (const char* was = std::getenv(CI_VARIABLE)) saved_ = was;
        if (value) ::setenv(CI_VARIABLE, value, 1);
        else ::unsetenv(CI_VARIABLE);
    }
    ~CiVariable() {
        if (saved_) ::setenv(CI_VARIABLE, saved_->c_str(), 1);
        else ::unsetenv(CI_VARIABLE);
    }
    CiVariable(const CiVariable&) = delete;
    CiVariable& operator=(const CiVariable&) = delete;

private:
    std::optional<std::string> saved_;
};

struct Outcome {
    std::vector<std::pair<testing::TestPartResult::Type, std::string>> results;  // what gtest recorded
    bool went_on = false;                                                        // the test went past the requirement
};

void needs(bool available, Outcome& outcome) {
    QUILL_REQUIRE_CAPABILITY(available, "the frobnicator is not installed");
    outcome.went_on = true;
}

Outcome run_needing(bool available, const char* ci) {
    CiVariable variable(ci);
    Outcome outcome;
    testing::TestPartResultArray recorded;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &recorded);
        needs(available, outcome);
    }
    for (int i = 0; i < recorded.size(); ++i) {
        const auto& r = recorded.GetTestPartResult(i);
        outcome.results.emplace_back(r.type(), r.message());
    }
    return outcome;
}

TEST(Capability, MissingFailsInCiAndIsSkippedWithItsReasonElsewhere) {
    struct Case {
        const char* ci;
        testing::TestPartResult::Type expected;
    };
    for (const Case c : {Case{"1", testing::TestPartResult::kFatalFailure},
                         Case{nullptr, testing::TestPartResult::kSkip}, Case{"", testing::TestPartResult::kSkip},
                         Case{"0", testing::TestPartResult::kSkip}}) {
        SCOPED_TRACE(c.ci ? std::string("QUILL_CI=") + c.ci : "QUILL_CI unset");
        const Outcome o = run_needing(false, c.ci);
        EXPECT_FALSE(o.went_on);
        ASSERT_EQ(o.results.size(), 1u);
        EXPECT_EQ(o.results[0].first, c.expected);
        EXPECT_NE(o.results[0].second.find("the frobnicator is not installed"), std::string::npos)
            << o.results[0].second;
    }
}

TEST(Capability, PresentGoesOnQuietlyInCiAndElsewhere) {
    for (const char* ci : {"1", static_cast<const char*>(nullptr)}) {
        const Outcome o = run_needing(true, ci);
        EXPECT_TRUE(o.went_on);
        EXPECT_TRUE(o.results.empty()) << o.results[0].second;
    }
}

}  // namespace
}  // namespace quill::test
