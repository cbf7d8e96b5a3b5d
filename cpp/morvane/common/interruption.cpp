// The installed interruption test, asked at most every kInterruptionIntervalMs per thread.
#include "morvane/common/interruption.h"

#include <atomic>
#include <chrono>

namespace morvane {

namespace {

std::atomic<InterruptionTest> g_test{nullptr};

}  // namespace

InterruptionTest set_interruption_test(InterruptionTest test) { return g_test.exchange(test); }

bool interruption_requested() {
    InterruptionTest test = g_test.load(std::memory_order_relaxed);
    if (test == nullptr) return false;
    using Clock = std::chrono::steady_clock;
    thread_local Clock::time_point next_test{};
    const Clock::time_point now = Clock::now();
    if (now < next_test) return false;
    next_test = now + std::chrono::milliseconds(kInterruptionIntervalMs);
    return test();
}

void check_interruption() {
    if (interruption_requested()) throw Interrupted();
}

}  // namespace morvane
