// Reading a weight file into the state dict it holds, the step between finding the file and
// copying its tensors into the network: the file is read once, and its bytes checked before
// torch.load reads them.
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

// The state dict in the regular file at `path`, read into memory through one open of it: the
// check and torch.load read the same bytes. Every refusal is a RuntimeError "the weight file
// <path> ...": a path that is no regular file, a file that changed while it was read, one laid out
// otherwise than torch.save lays one out ("... is damaged: ..."), one pickled with a protocol
// torch's restricted unpickler cannot read (saying how to save it again), and one that holds what
// the network cannot take (a sparse tensor, a key that is not text, tensors in big-endian order).
// One that holds no state dict is a TypeError.
WeightFileEntries load_weight_file(const py::object &path);

// The same for the file open as `fd`, which stays open, named `path` in messages: a file held
// open since it was made is read as it is, whatever its name holds by then.
WeightFileEntries load_weight_file(int fd, const py::object &path);

}  // namespace morvane::bindings
