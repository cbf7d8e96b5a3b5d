// A model's bytes walked once, as protobuf's parser reads them, into a skeleton of the model that
// leaves out the large values of the graph's initializers (the weights, hundreds of MB for the
// large models), and a tally of what each initializer holds.
#pragma once

#include "morvane/onnxmodel/tensor_checks.h"

#include <google/protobuf/io/zero_copy_stream.h>

#include <memory>
#include <optional>
#include <vector>

namespace morvane::onnxmodel {

struct ModelSkeleton {
    // The model, each value field of more than 4 KiB in its graph's initializers holding one
    // element in place of its values: ONNX's checker looks at which fields hold values, and shape
    // inference and the attribute rules read the values of small tensors only (shapes, axes,
    // pads), which stay whole.
    std::shared_ptr<onnx::ModelProto> proto;
    // What each initializer of the graph holds, in their order.
    std::vector<TensorHoldings> initializers;
};

// The model `input` holds: its `size` bytes, or with `size` -1 all it holds up to its end, no more
// than protobuf's parser reads. Null when the input is not a whole ModelProto as protobuf's parser
// reads one (tags and lengths as it reads them, groups to their own end). Throws
// ModelError(Unreadable) naming a tensor whose element type OpenCV DNN 4.6 reads otherwise than
// ONNX does: one OpenCV does not know, or two different ones.
std::optional<ModelSkeleton> read_skeleton(google::protobuf::io::ZeroCopyInputStream &input, int size);

}  // namespace morvane::onnxmodel
