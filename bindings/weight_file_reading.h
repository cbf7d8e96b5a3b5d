// Reading a weight file into the state dict it holds, the step between finding the file and
// copying its tensors into the network: the file is checked before torch.load reads it.
#pragma once

#include <ATen/ATen.h>
#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace morvane::bindings {

namespace py = pybind11;

// The entries of a weight file's state dict, by name: its tensors, and what each other entry
// holds as torch names it ("<class 'int'>"), for the network to meet as any key.
struct WeightFileEntries {
    std::map<std::string, at::Tensor> tensors;
    std::map<std::string, std::string> not_tensors;
};

// The state dict in the weight file at `path`, read through one open of it: the check and
// torch.load read the same open file. A file laid out otherwise than torch.save lays one out is
// refused before torch.load reads it (RuntimeError "the weight file <path> is damaged: ..."), as
// is one pickled with a protocol torch's restricted unpickler cannot read (RuntimeError saying
// how to save it again), and one that holds no state dict is a TypeError.
WeightFileEntries load_weight_file(const py::object &path);

// The same for the file open as `fd`, which stays open, named `path` in messages: a file held
// open since it was made is read as it is, whatever its name holds by then.
WeightFileEntries load_weight_file(int fd, const py::object &path);

}  // namespace morvane::bindings
