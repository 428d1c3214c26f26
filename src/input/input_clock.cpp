#include "input/input_clock.hpp"

#include <thread>

namespace quill::input {
namespace {

class SteadyInputClock final : public InputClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point until) override {
        cv.wait_until(lock, until);
        return std::chrono::steady_clock::now() < until;
    }
    void sleep_for(duration how_long) override { std::this_thread::sleep_for(how_long); }
};

}  // namespace

InputClock& steady_input_clock() {
    static SteadyInputClock clock;
    return clock;
}

}  // namespace quill::input
