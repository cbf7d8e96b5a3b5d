// Stopping long computations on the caller's request (Ctrl-C in Python): long loops call
// `check_interruption()` every so often; the embedding program installs the test that decides.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace morvane {

// Unwinds a computation whose caller asked it to stop. Whoever installed the check turns it back
// into the caller's own notion of the request (the bindings: the pending KeyboardInterrupt).
class Interrupted : public std::exception {
  public:
    const char *what() const noexcept override { return "interrupted"; }
};

// Returns true when the running computation should stop. It is called only from the thread that
// calls `check_interruption()`, at most once per `kInterruptionInterval`, and must be safe to call
// with no lock held.
using InterruptionTest = bool (*)();

// Installs the test (nullptr: never stop) and returns the one it replaces. Meant to be set once,
// before any computation runs.
InterruptionTest set_interruption_test(InterruptionTest test);

// Returns true in the threads where the installed test can answer (Python: the main thread only).
// nullptr (the default): every thread.
using InterruptibleThreadTest = bool (*)();

// Installs it and returns the one it replaces; set with the interruption test.
InterruptibleThreadTest set_interruptible_thread_test(InterruptibleThreadTest test);

// Installs a test for the life of the object (tests, or a program that embeds a computation).
class ScopedInterruptionTest {
  public:
    explicit ScopedInterruptionTest(InterruptionTest test) : previous_(set_interruption_test(test)) {}
    ~ScopedInterruptionTest() { set_interruption_test(previous_); }
    ScopedInterruptionTest(const ScopedInterruptionTest &) = delete;
    ScopedInterruptionTest &operator=(const ScopedInterruptionTest &) = delete;

  private:
    InterruptionTest previous_;
};

// Throws Interrupted when the installed test asks to stop. Cheap enough for a loop that runs
// every few microseconds (one clock read between tests), but not for a per-pixel loop. Worker
// threads of a parallel loop may call it too: each thread asks the test on its own clock, so a
// test that only answers in one thread (Python signals reach the main thread only) is fine.
void check_interruption();

// The same test without throwing, for callbacks that must not unwind through C code (libcurl).
bool interruption_requested();

// How often the installed test runs at most, per thread.
inline constexpr int kInterruptionIntervalMs = 50;

namespace detail {
bool interruptible_here();
// Runs `job` on a new thread and waits for it, checking for interruption; see run_interruptibly.
void run_on_worker(std::function<void()> job);
}  // namespace detail

// Runs `task` (one long call into a library that has no hook to stop it) so that the caller still
// answers an interruption: the task runs on a worker thread while the caller waits, checking, and
// an interruption unwinds the caller at once with Interrupted while the task runs on to its end by
// itself and is then destroyed there. So the task must own all it uses (values or shared
// ownership, nothing referring to the caller's frame), and whatever it holds (a lock) is let go
// when it is destroyed. The task's result is returned and its exceptions are rethrown unchanged.
// Where nothing can interrupt (no test installed, or not a thread the test answers in) the task
// just runs here, with no thread.
template <class Task>
std::invoke_result_t<Task &> run_interruptibly(Task task) {
    using Result = std::invoke_result_t<Task &>;
    if (!detail::interruptible_here()) return task();
    // The worker holds the only reference to the task, so it is destroyed on the worker.
    auto held = std::make_shared<Task>(std::move(task));
    if constexpr (std::is_void_v<Result>) {
        detail::run_on_worker([held = std::move(held)]() mutable { (*held)(); });
    } else {
        auto result = std::make_shared<std::optional<Result>>();
        detail::run_on_worker(
            [held = std::move(held), result]() mutable { result->emplace((*held)()); });
        return std::move(**result);
    }
}

// Tasks whose caller was interrupted and that have not ended yet. A forked child starts with
// none: its parent's tasks do not run in it.
int abandoned_tasks();

// Waits until every abandoned task has ended: a program calls it before it exits (the Python
// modules do it at interpreter exit), so that no task still runs while static objects (of the
// libraries the tasks call) are destroyed.
void wait_for_abandoned_tasks();

}  // namespace morvane
