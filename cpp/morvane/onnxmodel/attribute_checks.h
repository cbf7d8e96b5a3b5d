// The attribute values of a graph's nodes, checked before any library reads the graph: the
// sizes, strides, groups, axes and permutations that OpenCV DNN's importer and ONNX's shape
// inference divide by or index with, held to the rules of each operator's schema.
#pragma once

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// Every node of the model as read (its graph, subgraphs and local functions). Throws
// ModelError(Unsupported) naming the node and what its attribute breaks.
void check_attributes(const onnx::ModelProto &model);

// The rules that need the ranks or sizes of a node's inputs, on the model after ONNX's strict
// shape inference filled in its value_info. Throws as check_attributes does.
void check_attributes_against_shapes(const onnx::ModelProto &inferred);

}  // namespace morvane::onnxmodel
