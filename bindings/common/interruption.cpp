// Ctrl-C for long C++ calls: the core's interruption test runs Python's signal handlers, and an
// exception they raise (KeyboardInterrupt for SIGINT) leaves the call at the binding boundary.
#include "common/module_frame.h"

#include "morvane/common/interruption.h"

#include <pthread.h>
#include <pythread.h>

namespace morvane::py_frame {

namespace {

// Python runs signal handlers in the main thread only; a test in any other thread has nothing
// to look at and must not wait for the GIL. In a forked child the thread that forked is the main
// thread, as the interpreter makes it there.
unsigned long g_main_thread = 0;

void forking_thread_is_main() { g_main_thread = PyThread_get_thread_ident(); }

// The exception a signal handler raised, kept from the test (the GIL is let go again right
// after it) until the unwinding computation reaches the boundary, in the same thread.
struct PendingError {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
};
thread_local PendingError t_pending;

bool in_main_thread() { return PyThread_get_thread_ident() == g_main_thread; }

bool signal_handler_raised() {
    if (!in_main_thread()) return false;
    PyGILState_STATE state = PyGILState_Ensure();
    const bool raised = PyErr_CheckSignals() != 0;
    if (raised) {
        Py_CLEAR(t_pending.type);
        Py_CLEAR(t_pending.value);
        Py_CLEAR(t_pending.traceback);
        PyErr_Fetch(&t_pending.type, &t_pending.value, &t_pending.traceback);
    }
    PyGILState_Release(state);
    return raised;
}

void translate_interrupted(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const Interrupted &) {
        if (t_pending.type == nullptr) {
            PyErr_SetNone(PyExc_KeyboardInterrupt);
            return;
        }
        PyErr_Restore(t_pending.type, t_pending.value, t_pending.traceback);
        t_pending = PendingError{};
    }
}

}  // namespace

void install_interruption_test() {
    g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    pthread_atfork(nullptr, nullptr, &forking_thread_is_main);
    set_interruption_test(&signal_handler_raised);
    set_interruptible_thread_test(&in_main_thread);
    py::register_local_exception_translator(&translate_interrupted);
    // Before the interpreter and then the process take down what an interrupted call's leftover
    // task may still be using.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        py::gil_scoped_release unlocked;
        wait_for_abandoned_tasks();
    }));
}

}  // namespace morvane::py_frame
