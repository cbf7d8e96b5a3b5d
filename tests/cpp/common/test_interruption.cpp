// The interruption test: never asked when none is installed, asked at most once per interval in
// each thread, and its answer unwinds the caller with Interrupted.
#include "morvane/common/interruption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace morvane;

namespace {

std::atomic<int> g_asked{0};
bool count_and_go_on() {
    ++g_asked;
    return false;
}
bool stop() { return true; }

// The first check after this one asks the test again.
void let_the_interval_pass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(kInterruptionIntervalMs + 10));
}

}  // namespace

TEST(Interruption, NothingInstalledNeverStops) {
    for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(check_interruption());
}

TEST(Interruption, TheTestsAnswerUnwindsTheCaller) {
    ScopedInterruptionTest installed(&stop);
    let_the_interval_pass();
    EXPECT_THROW(check_interruption(), Interrupted);
    let_the_interval_pass();
    EXPECT_TRUE(interruption_requested());
}

TEST(Interruption, TheTestIsAskedAtMostOncePerIntervalInEachThread) {
    ScopedInterruptionTest installed(&count_and_go_on);
    g_asked = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    long checks = 0;
    while (std::chrono::steady_clock::now() < end) {
        check_interruption();
        ++checks;
    }
    EXPECT_GT(checks, 10000);
    EXPECT_GE(g_asked.load(), 1);
    EXPECT_LE(g_asked.load(), 300 / kInterruptionIntervalMs + 1);
    // Another thread keeps its own clock: its first check asks.
    const int before = g_asked;
    std::thread([] { check_interruption(); }).join();
    EXPECT_EQ(g_asked.load(), before + 1);
}

TEST(Interruption, ScopeRestoresThePreviousTest) {
    {
        ScopedInterruptionTest outer(&stop);
        { ScopedInterruptionTest inner(nullptr); }
        let_the_interval_pass();
        EXPECT_THROW(check_interruption(), Interrupted);
    }
    let_the_interval_pass();
    EXPECT_NO_THROW(check_interruption());
}
