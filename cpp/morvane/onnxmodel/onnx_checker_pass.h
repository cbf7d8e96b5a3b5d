// ONNX's own checker and its strict shape inference, run over every model before OpenCV reads it:
// a graph OpenCV's importer would meet with undefined inputs, missing outputs or inputs, or shapes
// that do not fit is refused by name instead.
#pragma once

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// The model as read, after its tensors and attributes were checked (shape inference divides by
// attribute values it does not check); inference fills in its value_info. Throws
// ModelError(Unsupported) with the checker's or shape inference's reason, which names the node;
// then whatever check_attributes_against_shapes refuses on the inferred shapes.
void check_with_onnx(onnx::ModelProto &model);

}  // namespace morvane::onnxmodel
