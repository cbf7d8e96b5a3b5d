// ONNX's own checker and its strict shape inference, run over every model before OpenCV reads it:
// a graph OpenCV's importer would meet with undefined inputs, missing outputs or inputs, or shapes
// that do not fit is refused by name instead.
#pragma once

#include <functional>

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// The model as read, after its tensors and attributes were checked (shape inference divides by
// attribute values it does not check); inference fills in its value_info. Throws
// ModelError(Unsupported) with the checker's or shape inference's reason, which names the node;
// then whatever check_attributes_against_shapes refuses on the inferred shapes. `entering`, when
// given, is told the name of each library step before it starts.
using StepEntered = std::function<void(const char *step)>;
void check_with_onnx(onnx::ModelProto &model, const StepEntered &entering = nullptr);

}  // namespace morvane::onnxmodel
