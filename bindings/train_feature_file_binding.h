// The train feature file: the pickled [mean, cov_inv] pair that training writes and inference
// reads, through Python's pickle so that the format is the interpreter's own.
#pragma once

#include <ATen/core/Tensor.h>
#include <pybind11/pybind11.h>

namespace morvane::bindings {

namespace py = pybind11;

// os.path.join(root, "model_pkl_%s" % model_name, "train_%s.pkl" % class_name), with Python's
// own %-formatting and path joining.
// <root>/model_pkl_<model name>: the folder that holds a variant's train feature files.
py::object train_feature_dir(const py::object &root, const py::object &model_name);
py::object train_feature_filepath(const py::object &root, const py::object &model_name,
                                  const py::object &class_name);

// Pickles [mean, cov_inv] (float32 tensors (P, C) and (P, C, C), stored as C-contiguous NumPy
// arrays) with pickle.HIGHEST_PROTOCOL. The pickle goes to a temporary file in the same folder,
// which replaces `path` only when it is complete and flushed to disk: a failed write leaves any
// older file untouched and no temporary file behind. The folder must exist.
void write_train_feature_file(const py::object &path, const at::Tensor &mean, const at::Tensor &cov_inv);

// Reads the one pickled object of `path` with an unpickler that admits only the NumPy array
// reconstruction globals, so that a planted file cannot run code (pickle.UnpicklingError names
// the refused global). Every array and dtype it makes is a plain number (TypeError otherwise)
// whose declared size equals the bytes the file gives it, checked before NumPy allocates
// (pickle.UnpicklingError otherwise). The file is closed on every exit.
py::object read_train_feature_file(const py::object &path);

}  // namespace morvane::bindings
