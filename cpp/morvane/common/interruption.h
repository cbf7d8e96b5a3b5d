// Stopping long computations on the caller's request (Ctrl-C in Python): long loops call
// `check_interruption()` every so often; the embedding program installs the test that decides.
#pragma once

#include <exception>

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

}  // namespace morvane
