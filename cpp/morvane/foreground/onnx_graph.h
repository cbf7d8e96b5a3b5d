// What a serialized ONNX model declares about its graph's inputs and outputs, read straight from
// the protobuf wire format (OpenCV's importer keeps names and declared shapes to itself).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace morvane::foreground {

class InvalidModelFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TensorDeclaration {
    std::string name;
    int elem_type = 0;  // ONNX TensorProto.DataType; 1 is float32
    // One entry per axis: the fixed size, or -1 for a symbolic or unknown one.
    std::vector<std::int64_t> dims;
    std::vector<std::string> dim_names;  // symbolic name where dims[i] is -1, else empty
    bool has_shape = false;
};

struct GraphDeclaration {
    std::vector<TensorDeclaration> inputs;  // graph inputs that are not initializers, in order
    std::vector<TensorDeclaration> outputs;
};

// Throws InvalidModelFile when the bytes are not a well-formed ModelProto with a graph.
GraphDeclaration read_graph_declaration(const std::uint8_t *data, std::size_t size);

// ONNX's name for an element type ("tensor(float)", ...).
std::string onnx_type_name(int elem_type);

}  // namespace morvane::foreground
