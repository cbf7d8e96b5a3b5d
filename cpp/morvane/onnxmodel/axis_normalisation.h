// Negative axes written as axis + rank for the operators whose negative axes OpenCV DNN 4.6
// misreads (measured against ONNX at ranks 2 to 5: Gather corrupts the heap, Squeeze keeps the
// axis, Unsqueeze refuses it); every other operator whose axes ONNX allows to be negative reads
// them as ONNX does.
#pragma once

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// Whether a node of the model's main graph gives such an operator a negative axis in an attribute.
bool has_misread_negative_axes(const onnx::ModelProto &model);

// The negative axes of such operators in the main graph of `inferred` (opset 12 forms, whose
// shapes ONNX's inference filled in) written as axis + rank. Throws ModelError(Unsupported) naming
// a node whose rank is not known.
void write_axes_from_zero(onnx::ModelProto &inferred);

}  // namespace morvane::onnxmodel
