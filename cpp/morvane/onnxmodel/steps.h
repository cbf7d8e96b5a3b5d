// What the steps of reading a model share: how they refuse it and how they name its parts.
#pragma once

#include "morvane/onnxmodel/onnx_model.h"

#include <onnx/onnx_pb.h>

#include <cstdint>
#include <string>

namespace morvane::onnxmodel {

// OpenCV DNN 4.6 counts a blob's elements and bytes in int in places, and an allocation this large
// is already a hazard for the process.
constexpr std::uint64_t kLargestTensorBytes = std::uint64_t(1) << 31;

// Not an ONNX model as protobuf's parser reads it, or tensors that do not hold what they declare.
[[noreturn]] inline void unreadable(const std::string &what) {
    throw ModelError(ModelError::Kind::Unreadable, what);
}

// A model that is not handed to OpenCV: refused by a check, or with no form OpenCV reads.
[[noreturn]] inline void unsupported(const std::string &what) {
    throw ModelError(ModelError::Kind::Unsupported, what);
}

inline bool default_domain(const std::string &domain) { return domain.empty() || domain == "ai.onnx"; }

// `node "conv" (Conv)`, as refusals name a node.
inline std::string node_text(const onnx::NodeProto &node) {
    return "node \"" + node.name() + "\" (" + node.op_type() + ")";
}

}  // namespace morvane::onnxmodel
