// What the rules and rewrites read of a graph besides its nodes: the shapes its tensors have
// after ONNX's shape inference, by name, and its constants.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane::onnxmodel {

// One entry per axis, -1 where the size is open.
using Dims = std::vector<std::int64_t>;

// The graph's own tensors of known rank: its initializers, the values of its Constant nodes, and
// what its inputs, value_info and outputs declare (after inference, what it inferred).
std::unordered_map<std::string, Dims> known_shapes(const onnx::GraphProto &g);

// Whether every size is known.
bool fully_known(const Dims &dims);

// The graph's constant tensors by name: its initializers and the `value` tensors of its Constant
// nodes. The pointers stay valid while the nodes are moved (their attributes move with them).
std::unordered_map<std::string, const onnx::TensorProto *> constant_tensors(const onnx::GraphProto &g);

}  // namespace morvane::onnxmodel
