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

// The version of the default operator set the imports name (the first such import), else `otherwise`.
inline std::int64_t default_opset(const google::protobuf::RepeatedPtrField<onnx::OperatorSetIdProto> &imports,
                                  std::int64_t otherwise) {
    for (const auto &imp : imports)
        if (default_domain(imp.domain())) return imp.version();
    return otherwise;
}

// `[1, 3, 8, 8]`, as refusals give sizes, axes and other integer lists.
template <typename Ints>
std::string list_text(const Ints &values) {
    std::string s = "[";
    for (const auto v : values) s += (s.size() > 1 ? ", " : "") + std::to_string(v);
    return s + "]";
}

// `node "conv" (Conv)`, as refusals name a node.
inline std::string node_text(const onnx::NodeProto &node) {
    return "node \"" + node.name() + "\" (" + node.op_type() + ")";
}

}  // namespace morvane::onnxmodel
