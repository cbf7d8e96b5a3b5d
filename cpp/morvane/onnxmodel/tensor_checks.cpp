// What each tensor holds, held to what its dims and element type need.
#include "morvane/onnxmodel/tensor_checks.h"

#include "morvane/onnxmodel/steps.h"

namespace morvane::onnxmodel {

namespace {

using Tensor = onnx::TensorProto;

// Plural for every count but 1: 0 gives "0 bytes", 1 gives "1 byte".
std::string amount(std::uint64_t n, const std::string &unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

std::string dims_text(const Tensor &t) { return list_text(t.dims()); }

// OpenCV DNN's importer copies as many elements as a tensor's dims give, from the typed field of
// its element type when that holds any values, else from raw_data, however little either holds;
// and the ONNX checker looks for a tensor's external file relative to the working folder. So a
// tensor must hold exactly what its dims need, in its own file.
void check_tensor(const Tensor &t, const TensorHoldings &held, const std::string &what) {
    // Asked before any counting: a tensor kept in an external file normally has nothing in its own
    // fields, and would otherwise be refused below as holding too little.
    if (t.data_location() == Tensor::EXTERNAL)
        unsupported(what + " is kept in an external data file; OpenCV DNN 4.6 cannot read tensors "
                           "stored in external files");
    const std::optional<ValueStore> store = value_store(t.data_type());
    if (!store) return;  // ONNX's checker refuses an undefined type, OpenCV a newer one
    std::uint64_t elements = 1, values = 0, bytes = 0;
    bool countable = true;
    // A scalar has no dims and keeps the starting product of 1, while a dim of 0 makes it 0. The
    // sign test must come before the cast, which would turn -1 into a huge unsigned factor; once
    // `countable` is false, no later dim is multiplied in.
    for (const std::int64_t d : t.dims())
        countable = countable && d >= 0 && !__builtin_mul_overflow(elements, std::uint64_t(d), &elements);
    // The same elements counted both ways they may be stored: COMPLEX64 with dims [2, 3] has 6
    // elements, so 12 values in float_data or 48 bytes of raw_data.
    countable = countable && !__builtin_mul_overflow(elements, store->per_element, &values) &&
                !__builtin_mul_overflow(elements, store->raw_size, &bytes);
    if (!countable)
        unreadable(what + " has dims " + dims_text(t) + ", which no data fills: one is negative, or they "
                          "multiply past 64 bits");
    const std::string need =
        ", where its dims " + dims_text(t) + " of " + onnx_type_name(t.data_type()) + " need ";
    const std::string &field = Tensor::descriptor()->FindFieldByNumber(store->field)->name();
    const std::uint64_t typed = held.values[std::size_t(store->field)];
    // Any typed value makes the typed field the one that counts, and raw_data is then not looked
    // at. Strings always come this way, since a raw_size of 0 would let a string tensor with no
    // values pass as needing 0 bytes. FLOAT with dims [2, 3] passes with 6 values in float_data,
    // or with none there and 24 raw bytes; with a dim of 0, holding nothing passes.
    if (typed != 0 || store->raw_size == 0) {
        if (typed != values)
            unreadable(what + " holds " + amount(typed, "value") + " in " + field + need +
                       std::to_string(values));
    } else if (held.raw_bytes != bytes) {
        unreadable(what + " holds " + amount(held.raw_bytes, "byte") + " of raw_data and no " + field + need +
                   amount(bytes, "byte"));
    }
}

void check_whole(const Tensor &t, const std::string &what) { check_tensor(t, holdings_of(t), what); }

void check_sparse(const onnx::SparseTensorProto &s, const std::string &what) {
    check_whole(s.values(), "the values of " + what);
    check_whole(s.indices(), "the indices of " + what);
}

// Declared ahead because graphs and nodes recurse into each other: a node's attribute can hold a
// subgraph with nodes of its own.
void check_graph(const onnx::GraphProto &g, bool with_initializers);

void check_nodes(const google::protobuf::RepeatedPtrField<onnx::NodeProto> &nodes) {
    // Goes by the fields that are set, not by the type the attribute declares, so a tensor in a
    // field that does not match that type is checked too.
    for (const auto &n : nodes)
        for (const auto &a : n.attribute()) {
            const std::string what = "attribute \"" + a.name() + "\" of " + node_text(n);
            if (a.has_t()) check_whole(a.t(), what);
            for (const auto &t : a.tensors()) check_whole(t, what);
            if (a.has_sparse_tensor()) check_sparse(a.sparse_tensor(), what);
            for (const auto &s : a.sparse_tensors()) check_sparse(s, what);
            // The counts taken while reading cover the main graph's initializers alone, so a
            // subgraph's are counted here from the tensors themselves.
            if (a.has_g()) check_graph(a.g(), true);
            for (const auto &sub : a.graphs()) check_graph(sub, true);
        }
}

void check_graph(const onnx::GraphProto &g, bool with_initializers) {
    if (with_initializers)
        for (const auto &t : g.initializer()) check_whole(t, "initializer \"" + t.name() + "\"");
    for (const auto &s : g.sparse_initializer())
        check_sparse(s, "sparse initializer \"" + s.values().name() + "\"");
    check_nodes(g.node());
}

}  // namespace

// Slots of field numbers that hold no values stay 0. `value_store` names only the six fields
// filled here, so a new one there needs its count here.
TensorHoldings holdings_of(const Tensor &t) {
    TensorHoldings held;
    held.raw_bytes = t.raw_data().size();
    held.values[Tensor::kFloatDataFieldNumber] = std::uint64_t(t.float_data_size());
    held.values[Tensor::kInt32DataFieldNumber] = std::uint64_t(t.int32_data_size());
    held.values[Tensor::kStringDataFieldNumber] = std::uint64_t(t.string_data_size());
    held.values[Tensor::kInt64DataFieldNumber] = std::uint64_t(t.int64_data_size());
    held.values[Tensor::kDoubleDataFieldNumber] = std::uint64_t(t.double_data_size());
    held.values[Tensor::kUint64DataFieldNumber] = std::uint64_t(t.uint64_data_size());
    return held;
}

// Types narrower than 32 bits still take one int32_data value per element, and UINT32 shares
// uint64_data with UINT64, so raw size and typed field vary independently.
std::optional<ValueStore> value_store(int data_type) {
    switch (data_type) {
        case Tensor::FLOAT: return ValueStore{4, Tensor::kFloatDataFieldNumber, 1};
        case Tensor::UINT8:
        case Tensor::INT8:
        case Tensor::BOOL: return ValueStore{1, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::UINT16:
        case Tensor::INT16:
        case Tensor::FLOAT16:
        case Tensor::BFLOAT16: return ValueStore{2, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::INT32: return ValueStore{4, Tensor::kInt32DataFieldNumber, 1};
        case Tensor::INT64: return ValueStore{8, Tensor::kInt64DataFieldNumber, 1};
        case Tensor::STRING: return ValueStore{0, Tensor::kStringDataFieldNumber, 1};
        case Tensor::DOUBLE: return ValueStore{8, Tensor::kDoubleDataFieldNumber, 1};
        case Tensor::UINT32: return ValueStore{4, Tensor::kUint64DataFieldNumber, 1};
        case Tensor::UINT64: return ValueStore{8, Tensor::kUint64DataFieldNumber, 1};
        case Tensor::COMPLEX64: return ValueStore{8, Tensor::kFloatDataFieldNumber, 2};
        case Tensor::COMPLEX128: return ValueStore{16, Tensor::kDoubleDataFieldNumber, 2};
        default: return std::nullopt;
    }
}

// `initializers` needs an entry for each of the graph's initializers, as the index is not checked
// here; `read_skeleton` returns no skeleton when the two counts differ.
void check_tensors(const onnx::ModelProto &model,
                   const std::vector<TensorHoldings> &initializers) {
    const auto &g = model.graph();
    for (int i = 0; i < g.initializer_size(); ++i) {
        const Tensor &t = g.initializer(i);
        // The counts must come from the reading, since a skeleton's large fields are cut to one
        // element. FLOAT with dims [1000, 2] in raw_data was counted as 8000 bytes, but may have 4
        // left in the skeleton, which `holdings_of` would report as too few.
        check_tensor(t, initializers[std::size_t(i)], "initializer \"" + t.name() + "\"");
    }
    check_graph(g, false);
    for (const auto &f : model.functions()) check_nodes(f.node());
}

}  // namespace morvane::onnxmodel
