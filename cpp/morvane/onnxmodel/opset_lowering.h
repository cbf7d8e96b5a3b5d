// Graphs rewritten node by node into the forms OpenCV DNN 4.6 reads: graphs of opsets 13 to 17
// into opset 12 where every node has an exact older form, and Clip's constant bounds into the
// attributes OpenCV reads.
#pragma once

#include <onnx/onnx_pb.h>

#include <cstdint>

namespace morvane::onnxmodel {

// Clip took its bounds as attributes before this opset and as inputs from it on; OpenCV 4.6
// reads only the attribute form.
constexpr std::int64_t kClipBoundsAsInputsSince = 11;

bool takes_clip_bounds_as_inputs(const onnx::NodeProto &node);

// `model`, of default-domain opset `opset`, into the newest opset OpenCV reads. Throws
// ModelError(Unsupported) naming the first node in graph order that has no exact older form or
// whose older form needs a constant where the graph computes its input.
void lower_to_opencv_opset(onnx::ModelProto &model, std::int64_t opset);

// Constant Clip bounds into the attributes OpenCV reads. That form is Clip-6's, so the graph is
// no longer valid ONNX at its opset: the last step, after the graph was checked. Throws
// ModelError(Unsupported) naming a Clip whose bounds are computed or not one float.
void move_clip_bounds(onnx::ModelProto &model, std::int64_t opset);

}  // namespace morvane::onnxmodel
