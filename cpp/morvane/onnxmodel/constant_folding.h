// Nodes that OpenCV DNN 4.6's importer computes itself as it reads a model, because it takes all
// their inputs for constants: the preparation computes them instead, as ONNX defines them, or
// refuses them by name. The importer's own folding trusts what it folds (measured: Squeeze of an
// initializer and Concat with an empty constant crash it, Gather along a negative axis corrupts
// its heap, Cast of floats to integers rounds where ONNX truncates).
#pragma once

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// Whether the main graph of the model, as read, has nodes OpenCV's importer would compute: a Shape
// node, or a node (other than Constant) each of whose inputs is an initializer or a Constant's
// value. Reads names and op types only.
bool computed_at_import(const onnx::ModelProto &model);

// Whether OpenCV's importer computes every node of the main graph it would compute (those above,
// and then their consumers, as its results become constants) as ONNX defines it, in `inferred`,
// whose shapes and types ONNX's inference filled in. Measured, it does for Shape of a known
// shape, Concat of non-empty inputs, Gather of one constant index from the start along an axis
// counted from the start, Slice by positive steps, Unsqueeze, Flatten, Reshape, Transpose,
// ConstantOfShape, Cast of integers to floats and Add, Sub, Mul, Div and Sum of floats of one
// shape; it crashes, computes otherwise (integer division) or refuses what it is given in other
// forms, which the folding computes instead.
bool opencv_computes_constants_rightly(const onnx::ModelProto &inferred);

// Each such node of the main graph of `model`, whose shapes ONNX's inference filled in, replaced by
// initializers that hold its outputs, then their consumers in turn (Shape nodes take the inferred
// shape of their input; shapes are inferred again as the constants settle them). Returns whether
// the graph changed. Throws ModelError(Unsupported) naming a node whose inputs are all constants
// but whose op (or element type) the preparation does not compute, a node whose constants break
// its operator's rules, a Shape node whose input's shape stays unknown, and a node computed from
// constants alone whose output is an output of the graph.
bool fold_constants(onnx::ModelProto &model);

}  // namespace morvane::onnxmodel
