// Expand of a computed tensor, written as Concat: OpenCV DNN 4.6 makes one layer per copy Expand
// makes, and its time grows with the square of their number (measured: 10.9 s to expand one
// 3 x 8 x 8 image to a batch of 16,000); copies doubled by Concat take time that grows with the
// output (0.2 s for a batch of 100,000).
#pragma once

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// Whether the model's main graph has an Expand node.
bool has_expand(const onnx::ModelProto &model);

// Each Expand of the main graph of `inferred` (whose shapes ONNX's inference filled in) whose
// shape is a constant, as a Reshape to the output's rank where it adds axes, then along each axis
// it grows, Concat of the input with itself, doubled, joined as the binary digits of the count.
// Throws ModelError(Unsupported) naming an Expand whose input's shape is not known or whose
// output is empty.
void expand_by_concatenation(onnx::ModelProto &inferred);

}  // namespace morvane::onnxmodel
