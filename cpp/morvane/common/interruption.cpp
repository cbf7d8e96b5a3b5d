// The installed interruption test, asked at most every kInterruptionIntervalMs per thread.
#include "morvane/common/interruption.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace morvane {

namespace {

std::atomic<InterruptionTest> g_test{nullptr};
std::atomic<InterruptibleThreadTest> g_thread_test{nullptr};

// Workers and their callers meet under one lock: a handful of workers at a time at most.
std::mutex g_workers_mutex;
std::condition_variable g_workers_changed;
int g_abandoned = 0;

struct Worker {
    bool done = false;
    bool abandoned = false;
    std::exception_ptr error;
};

// A forked child has only the thread that forked: the workers counted here are its parent's, and
// the lock is taken around the fork so that the child never inherits it held by one of them.
const int g_fork_handlers = pthread_atfork([] { g_workers_mutex.lock(); },
                                           [] { g_workers_mutex.unlock(); },
                                           [] {
                                               g_abandoned = 0;
                                               g_workers_mutex.unlock();
                                           });

}  // namespace

InterruptionTest set_interruption_test(InterruptionTest test) { return g_test.exchange(test); }

InterruptibleThreadTest set_interruptible_thread_test(InterruptibleThreadTest test) {
    return g_thread_test.exchange(test);
}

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

namespace detail {

bool interruptible_here() {
    if (g_test.load(std::memory_order_relaxed) == nullptr) return false;
    InterruptibleThreadTest here = g_thread_test.load(std::memory_order_relaxed);
    return here == nullptr || here();
}

void run_on_worker(std::function<void()> job) {
    auto worker = std::make_shared<Worker>();
    std::thread thread([worker, job = std::move(job)]() mutable {
        try {
            job();
        } catch (...) {
            worker->error = std::current_exception();
        }
        job = nullptr;  // what the task holds is let go before anyone learns it has ended
        std::lock_guard<std::mutex> lock(g_workers_mutex);
        worker->done = true;
        if (worker->abandoned) --g_abandoned;
        g_workers_changed.notify_all();
    });
    // Short slices, so that each check finds the test's interval passed.
    const auto slice = std::chrono::milliseconds(kInterruptionIntervalMs / 5);
    std::unique_lock<std::mutex> lock(g_workers_mutex);
    while (!g_workers_changed.wait_for(lock, slice, [&] { return worker->done; })) {
        lock.unlock();
        try {
            check_interruption();
        } catch (...) {
            lock.lock();
            if (worker->done) {
                lock.unlock();
                thread.join();
            } else {
                worker->abandoned = true;
                ++g_abandoned;
                lock.unlock();
                thread.detach();
            }
            throw;
        }
        lock.lock();
    }
    lock.unlock();
    thread.join();
    if (worker->error) std::rethrow_exception(worker->error);
}

}  // namespace detail

int abandoned_tasks() {
    std::lock_guard<std::mutex> lock(g_workers_mutex);
    return g_abandoned;
}

void wait_for_abandoned_tasks() {
    std::unique_lock<std::mutex> lock(g_workers_mutex);
    g_workers_changed.wait(lock, [] { return g_abandoned == 0; });
}

}  // namespace morvane
