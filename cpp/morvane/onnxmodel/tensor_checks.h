// Every tensor of a model against what its dims and element type need, before any library
// copies one: OpenCV DNN's importer copies as many elements as the dims give, however few the
// tensor holds.
#pragma once

#include <onnx/onnx_pb.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace morvane::onnxmodel {

// How much a tensor's value fields hold, as protobuf's parser reads them: the bytes of its
// raw_data, and the values in each typed field, by field number.
struct TensorHoldings {
    std::uint64_t raw_bytes = 0;
    std::array<std::uint64_t, onnx::TensorProto::kUint64DataFieldNumber + 1> values{};
};

TensorHoldings holdings_of(const onnx::TensorProto &t);

// Where ONNX keeps the values of an element type: the bytes one element takes in raw_data (0 for
// strings, which raw_data cannot hold), the typed field that holds them instead, and how many of
// that field's values make one element (two for complex numbers).
struct ValueStore {
    std::uint64_t raw_size;
    int field;
    std::uint64_t per_element;
};

// Null for UNDEFINED and for types newer than this ONNX.
std::optional<ValueStore> value_store(int data_type);

// The element types OpenCV DNN 4.6 knows: its enum ends at COMPLEX128, which ONNX numbers alike.
inline bool opencv_knows_element_type(std::int64_t data_type) {
    return data_type >= onnx::TensorProto::UNDEFINED && data_type <= onnx::TensorProto::COMPLEX128;
}

// Every tensor of the model, wherever it is (subgraphs and local functions included): the
// graph's initializers by what the reading found them to hold (`initializers`, in their order),
// the others by what the model holds. Throws
// ModelError(Unsupported) naming a tensor kept in an external data file, then ModelError(Unreadable)
// naming one whose dims no data fills or that holds less or more than they need.
void check_tensors(const onnx::ModelProto &model,
                   const std::vector<TensorHoldings> &initializers);

}  // namespace morvane::onnxmodel
