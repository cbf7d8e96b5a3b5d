// The torch side of the module frame: torch is imported before any tensor is cast, and c10
// errors reach Python as the built-in exceptions torch itself raises, without C++ backtraces.
#define MORVANE_MODULE_USES_TORCH 1
#include "common/module_frame.h"

#include <c10/util/Exception.h>

namespace morvane::py_frame {

namespace {

void translate_c10_error(std::exception_ptr p) {
    try {
        if (p) std::rethrow_exception(p);
    } catch (const c10::IndexError &e) {
        PyErr_SetString(PyExc_IndexError, e.what_without_backtrace());
    } catch (const c10::ValueError &e) {
        PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
    } catch (const c10::TypeError &e) {
        PyErr_SetString(PyExc_TypeError, e.what_without_backtrace());
    } catch (const c10::NotImplementedError &e) {
        PyErr_SetString(PyExc_NotImplementedError, e.what_without_backtrace());
    } catch (const c10::Error &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
    }
}

bool g_torch_translators_installed = false;

}  // namespace

void prepare_torch_boundary() {
    py::module_::import("torch");
    if (g_torch_translators_installed) return;
    g_torch_translators_installed = true;
    py::register_local_exception_translator(&translate_c10_error);
}

}  // namespace morvane::py_frame
