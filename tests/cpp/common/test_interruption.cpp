// The interruption test: never asked when none is installed, asked at most once per interval in
// each thread, and its answer unwinds the caller with Interrupted. A task run interruptibly runs
// on a worker while an interruption can come, passes back its result and exceptions, and leaves
// its caller at once on an interruption, ending later by itself.
#include "morvane/common/interruption.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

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

namespace {

bool go_on() { return false; }

struct TaskError : std::runtime_error {
    explicit TaskError(int code) : std::runtime_error("task failed"), code(code) {}
    int code;
};

}  // namespace

TEST(RunInterruptibly, InlineWhereNothingCanInterrupt) {
    const auto caller = std::this_thread::get_id();
    EXPECT_EQ(run_interruptibly([] { return std::this_thread::get_id(); }), caller);
    // A test that answers only in another thread: this one cannot be interrupted either.
    ScopedInterruptionTest installed(&stop);
    const InterruptibleThreadTest previous = set_interruptible_thread_test([] { return false; });
    EXPECT_EQ(run_interruptibly([] { return std::this_thread::get_id(); }), caller);
    set_interruptible_thread_test(previous);
}

TEST(RunInterruptibly, PassesBackTheResultFromAWorker) {
    ScopedInterruptionTest installed(&go_on);
    const auto caller = std::this_thread::get_id();
    // What the task holds is let go on the worker, before the caller goes on (a lock, say).
    std::thread::id let_go_in;
    std::shared_ptr<int> held(new int(0), [&let_go_in](int *p) {
        let_go_in = std::this_thread::get_id();
        delete p;
    });
    auto [worker, text] = run_interruptibly(
        [owned = std::make_unique<std::string>("result"), held = std::move(held)] {
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * kInterruptionIntervalMs));
            return std::make_pair(std::this_thread::get_id(), *owned);
        });
    EXPECT_NE(worker, caller);
    EXPECT_EQ(text, "result");
    EXPECT_EQ(let_go_in, worker);
    int runs = 0;
    run_interruptibly([&runs] { ++runs; });  // a void task (the caller waits, so &runs is fine)
    EXPECT_EQ(runs, 1);
}

TEST(RunInterruptibly, PassesBackTheTasksExceptionUnchanged) {
    for (InterruptionTest test : {InterruptionTest(nullptr), &go_on}) {
        ScopedInterruptionTest installed(test);
        try {
            run_interruptibly([]() -> int { throw TaskError(42); });
            ADD_FAILURE() << "no exception";
        } catch (const TaskError &e) {
            EXPECT_EQ(e.code, 42);
        }
    }
}

TEST(RunInterruptibly, AnInterruptionLeavesAtOnceAndTheTaskEndsLater) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto holding = std::make_shared<int>(0);
    const auto start = std::chrono::steady_clock::now();
    {
        ScopedInterruptionTest installed(&stop);
        let_the_interval_pass();
        const auto called = std::chrono::steady_clock::now();
        EXPECT_THROW(run_interruptibly([ended, holding] {
                         std::this_thread::sleep_for(std::chrono::milliseconds(500));
                         *ended = true;
                     }),
                     Interrupted);
        EXPECT_LT(std::chrono::steady_clock::now() - called, std::chrono::milliseconds(200));
    }
    EXPECT_FALSE(*ended);
    EXPECT_EQ(abandoned_tasks(), 1);
    // A forked child has no worker: it neither counts the parent's task nor waits for it.
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);  // a child that waits for the task ends by the signal, failing the test
        const bool none = abandoned_tasks() == 0;
        wait_for_abandoned_tasks();
        ::_exit(none ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(*ended);
    EXPECT_EQ(abandoned_tasks(), 1);
    wait_for_abandoned_tasks();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(abandoned_tasks(), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    // The task, with what it held, was destroyed on the worker before it counted as ended.
    EXPECT_EQ(holding.use_count(), 1);
}
