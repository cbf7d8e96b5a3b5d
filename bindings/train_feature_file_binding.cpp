// Writer and restricted reader of the train feature file.
#include "train_feature_file_binding.h"

#include "common/paths.h"
#include "common/python_calls.h"
#include "morvane/common/atomic_file.h"

#include <torch/csrc/utils/pybind.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace morvane::bindings {

namespace {

using namespace pybind11::literals;

// What NumPy's own pickling of arrays needs (NumPy 1.x and 2.x spellings), and the bytes
// decoder of protocol-2 pickles. Lists and tuples need no globals.
const std::set<std::pair<std::string, std::string>> kAllowedGlobals = {
    {"numpy.core.multiarray", "_reconstruct"}, {"numpy.core.multiarray", "scalar"},
    {"numpy.core.numeric", "_frombuffer"},     {"numpy._core.multiarray", "_reconstruct"},
    {"numpy._core.multiarray", "scalar"},      {"numpy._core.numeric", "_frombuffer"},
    {"numpy", "ndarray"},                      {"numpy", "dtype"},
    {"_codecs", "encode"}};

py::object restricted_unpickler_type() {
    // Leaked on purpose: one class for the whole process, never torn down before exit.
    static py::object *type = [] {
        py::module_ pickle = py::module_::import("pickle");
        py::object cls = py::module_::import("builtins").attr("type")(
            "TrainFeatureUnpickler", py::make_tuple(pickle.attr("Unpickler")), py::dict());
        cls.attr("find_class") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(py::cpp_function(
            [](py::object self, py::object module, py::object name) -> py::object {
                const auto key = std::make_pair(py::str(module).cast<std::string>(), py::str(name).cast<std::string>());
                if (!kAllowedGlobals.count(key))
                    py_frame::raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                                    "global '" + key.first + "." + key.second + "' is forbidden in a train feature file");
                return py::module_::import("pickle").attr("Unpickler").attr("find_class")(self, module, name);
            },
            py::name("find_class"), py::arg("self"), py::arg("module"), py::arg("name")).ptr()));
        return new py::object(cls);
    }();
    return *type;
}

}  // namespace

py::object train_feature_dir(const py::object &root, const py::object &model_name) {
    return py::module_::import("os").attr("path").attr("join")(root, py_frame::percent("model_pkl_%s", model_name));
}

py::object train_feature_filepath(const py::object &root, const py::object &model_name,
                                  const py::object &class_name) {
    return py::module_::import("os").attr("path").attr("join")(train_feature_dir(root, model_name),
                                                              py_frame::percent("train_%s.pkl", class_name));
}

void write_train_feature_file(const py::object &path, const at::Tensor &mean, const at::Tensor &cov_inv) {
    py::module_ pickle = py::module_::import("pickle");
    py::list items;
    items.append(py::cast(mean.detach().cpu().contiguous()).attr("numpy")());
    items.append(py::cast(cov_inv.detach().cpu().contiguous()).attr("numpy")());
    AtomicFileReplace replace(py_frame::fs_bytes(path));
    py::object f = py::module_::import("builtins").attr("open")(py_frame::fs_text(replace.temp_path()), "wb");
    try {
        pickle.attr("dump")(items, f, "protocol"_a = pickle.attr("HIGHEST_PROTOCOL"));
        f.attr("flush")();
    } catch (...) {
        f.attr("close")();
        throw;  // `replace` removes the temporary file
    }
    f.attr("close")();
    try {
        replace.commit();
    } catch (const std::system_error &e) {
        // The file system's refusal, as the interpreter's own file functions raise it.
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw py::error_already_set();
    }
}

py::object read_train_feature_file(const py::object &path) {
    py::object f = py::module_::import("builtins").attr("open")(path, "rb");
    try {
        py::object obj = restricted_unpickler_type()(f).attr("load")();
        f.attr("close")();
        return obj;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

}  // namespace morvane::bindings
