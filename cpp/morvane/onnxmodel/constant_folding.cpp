// Constant folding for OpenCV DNN 4.6: the nodes its importer would compute from constants, computed
// here by ONNX's definitions, on the bytes of the tensors, so that the importer meets only their
// results.
#include "morvane/onnxmodel/constant_folding.h"

#include "morvane/onnxmodel/graph_shapes.h"
#include "morvane/onnxmodel/steps.h"
#include "morvane/onnxmodel/tensor_checks.h"

#include <onnx/shape_inference/implementation.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace morvane::onnxmodel {

namespace {

using Tensor = onnx::TensorProto;
using Ints = std::vector<std::int64_t>;

// A constant as the folding computes with it: its elements in order, each as many bytes as its
// element type takes in raw_data, in the machine's order.
struct Value {
    int type = 0;
    Dims dims;
    // Holds exactly count_of(dims) times width_of(type) bytes. A scalar has empty dims and one
    // element; a dim of 0 leaves the string empty. The code below indexes and appends by this rule
    // without checking it again.
    std::string bytes;
};

std::string dims_text(const Dims &d) { return list_text(d); }

// Takes the first attribute of that name and reads its integer field without looking at its type,
// so an attribute that holds something else reads as protobuf's default of 0, not as `otherwise`.
std::int64_t int_attribute(const onnx::NodeProto &n, const char *name, std::int64_t otherwise) {
    for (const auto &a : n.attribute())
        if (a.name() == name) return a.i();
    return otherwise;
}

// A width of 0 marks a type whose elements cannot be copied as plain bytes, or one that
// value_store does not know. Fold::run refuses inputs of width 0 before any operator multiplies by
// it.
std::uint64_t width_of(int type) {
    const std::optional<ValueStore> store = value_store(type);
    return store ? store->raw_size : 0;
}

// Element counts stay far below 2^64 here: every tensor was held to its dims, and each result's dims
// are held to kLargestTensorBytes before it is made.
std::uint64_t count_of(const Dims &dims) {
    // Starting from 1 gives a scalar, whose dims are empty, its one element; any dim of 0 makes
    // the count 0. The cast means that a negative dim would become a huge factor, so dims must be
    // known to be sizes before they come here.
    std::uint64_t n = 1;
    for (const std::int64_t d : dims) n *= std::uint64_t(d);
    return n;
}

// Strides in elements, the last axis fastest.
Ints strides_of(const Dims &dims) {
    // For dims [2, 3, 4] the loop sets s[1] = 1 * 4 and s[0] = 4 * 3, giving [12, 4, 1]: one step
    // along the first axis skips 12 elements.
    Ints s(dims.size(), 1);
    for (std::size_t i = dims.size(); i-- > 1;) s[i - 1] = s[i] * dims[i];
    return s;
}

// Copies the element out instead of casting the pointer, since a string's buffer need not be
// aligned for T. The index counts elements, not bytes, so sizeof(T) must equal the width of the
// value's element type.
template <typename T>
T element(const Value &v, std::uint64_t i) {
    T x;
    std::memcpy(&x, v.bytes.data() + i * sizeof(T), sizeof(T));
    return x;
}

// The string must already be long enough for element i: callers size it from the result's dims
// first, and nothing here makes it grow.
template <typename T>
void put(std::string &bytes, std::uint64_t i, T x) {
    std::memcpy(&bytes[i * sizeof(T)], &x, sizeof(T));
}

// The tensor's elements, wherever the tensor keeps them; null for strings, external data and
// element types this ONNX does not know.
std::optional<Value> value_of(const Tensor &t) {
    const std::optional<ValueStore> store = value_store(t.data_type());
    // External data is turned away here because its elements are not in the message, and a
    // raw_size of 0 because there would be no fixed width to copy.
    if (!store || store->raw_size == 0 || t.data_location() == Tensor::EXTERNAL) return std::nullopt;
    Value v{t.data_type(), Dims(t.dims().begin(), t.dims().end()), {}};
    const std::uint64_t n = count_of(v.dims), width = store->raw_size;
    // The tensor checks held the typed field, or else raw_data, to exactly what the dims need.
    const auto typed = [&](const auto &field) {
        using Field = std::decay_t<decltype(field.Get(0))>;
        // An element may span several values of the field: a complex number of 8 bytes is kept as
        // two floats, so per_value is 4. It may also be narrower than the field: an INT8 kept in
        // int32_data has per_value 1, and one byte of each 4-byte value is copied, the low-order
        // one on a little-endian machine.
        v.bytes.assign(n * width, '\0');
        const std::uint64_t per_value = width / store->per_element;
        for (int i = 0; i < field.size(); ++i) {
            const Field x = field.Get(i);
            std::memcpy(&v.bytes[std::uint64_t(i) * per_value], &x, std::min<std::uint64_t>(per_value, sizeof x));
        }
    };
    // The element type decides which one field may hold the values. If that field is empty,
    // v.bytes stays empty, and this is how the code after the switch knows to take raw_data
    // instead.
    switch (store->field) {
        case Tensor::kFloatDataFieldNumber:
            if (t.float_data_size()) typed(t.float_data());
            break;
        case Tensor::kInt32DataFieldNumber:
            if (t.int32_data_size()) typed(t.int32_data());
            break;
        case Tensor::kInt64DataFieldNumber:
            if (t.int64_data_size()) typed(t.int64_data());
            break;
        case Tensor::kDoubleDataFieldNumber:
            if (t.double_data_size()) typed(t.double_data());
            break;
        case Tensor::kUint64DataFieldNumber:
            if (t.uint64_data_size()) typed(t.uint64_data());
            break;
        default: break;
    }
    if (v.bytes.empty()) v.bytes = t.raw_data();
    // For a tensor with no elements both sides are 0 and the empty value is accepted. Any other
    // mismatch gives null, so a Value with the wrong number of bytes does not leave this function.
    if (v.bytes.size() != n * width) return std::nullopt;
    return v;
}

// Writes raw_data whatever field the elements first came from, which keeps the bytes as they are
// and needs no case for each element type.
Tensor tensor_of(const Value &v, const std::string &name) {
    Tensor t;
    t.set_name(name);
    t.set_data_type(v.type);
    for (const std::int64_t d : v.dims) t.add_dims(d);
    t.set_raw_data(v.bytes);
    return t;
}

// Calls `f` with a value of the C++ type of a numeric element type; false for other types.
template <typename F>
bool with_numeric_type(int type, F &&f) {
    // The value passed to `f` is a zero that only carries a type: callers take decltype of it to
    // pick the C++ type. Half floats, complex numbers and strings reach the default, and there `f`
    // is not called at all.
    switch (type) {
        case Tensor::FLOAT: f(float{}); return true;
        case Tensor::DOUBLE: f(double{}); return true;
        case Tensor::INT8: f(std::int8_t{}); return true;
        case Tensor::UINT8: f(std::uint8_t{}); return true;
        case Tensor::INT16: f(std::int16_t{}); return true;
        case Tensor::UINT16: f(std::uint16_t{}); return true;
        case Tensor::INT32: f(std::int32_t{}); return true;
        case Tensor::UINT32: f(std::uint32_t{}); return true;
        case Tensor::INT64: f(std::int64_t{}); return true;
        case Tensor::UINT64: f(std::uint64_t{}); return true;
        case Tensor::BOOL: f(bool{}); return true;
        default: return false;
    }
}

// Walks the elements of `dims` in order, keeping for each source the element it reads: its strides
// hold 0 along the axes it is broadcast over.
class Odometer {
public:
    // The sizes of at_ and offset are taken from the members dims_ and strides_, not from the
    // parameters, which have been moved from by then.
    Odometer(Dims dims, std::vector<Ints> strides)
        : dims_(std::move(dims)), strides_(std::move(strides)), at_(dims_.size(), 0), offset(strides_.size(), 0) {}

    // Advances the last axis and carries leftwards when an axis runs out, first taking back the
    // whole distance walked along it. With dims [2, 3] and strides [3, 1] the offset runs 0, 1, 2;
    // the next step reaches 3, takes back 3, then adds 3 for the first axis. With strides [0, 1]
    // it runs 0, 1, 2, 0, 1, 2. After the last element every counter and offset is back where it
    // started.
    void next() {
        for (std::size_t axis = dims_.size(); axis-- > 0;) {
            for (std::size_t s = 0; s < strides_.size(); ++s) offset[s] += strides_[s][axis];
            if (++at_[axis] < dims_[axis]) return;
            for (std::size_t s = 0; s < strides_.size(); ++s) offset[s] -= strides_[s][axis] * dims_[axis];
            at_[axis] = 0;
        }
    }

private:
    // Declared before at_ and offset, as strides_ is, because members are initialised in
    // declaration order and those two take their sizes from these. Reordering them would read
    // sizes from members not yet constructed.
    Dims dims_;
    std::vector<Ints> strides_;
    Ints at_;

public:
    // One entry for each source, in elements and not bytes. An entry can be negative where a
    // stride is, as in a slice that runs backwards; moved() adds its base before using it.
    std::vector<std::int64_t> offset;
};

// A source's strides over the axes of `out`, which it is broadcast to (aligned at the last axis).
Ints broadcast_strides(const Dims &in, const Dims &out) {
    // A source of [3, 1] broadcast to [2, 3, 4] gets [0, 1, 0]: the first axis is one it lacks,
    // and along the last its single element is repeated. `in` may not have more axes than `out`,
    // or the axis computed below would wrap around; callers pass dims that came from broadcast(),
    // which has at least as many.
    Ints s(out.size(), 0);
    const Ints own = strides_of(in);
    for (std::size_t i = 0; i < in.size(); ++i) {
        const std::size_t axis = out.size() - in.size() + i;
        s[axis] = in[i] == 1 && out[axis] != 1 ? 0 : own[i];
    }
    return s;
}

// Copies, for each element of `out_dims`, the element of `in` at the offset `strides` give.
Value moved(const Value &in, const Dims &out_dims, const Ints &strides, std::int64_t base = 0) {
    // Checks no bounds: the caller has to see to it that out_dims fit and that base plus each
    // offset stays inside `in`. `base` is the element read first, which is not 0 when a slice
    // starts further in.
    const std::uint64_t width = width_of(in.type), n = count_of(out_dims);
    Value out{in.type, out_dims, std::string(n * width, '\0')};
    Odometer o(out_dims, {strides});
    for (std::uint64_t i = 0; i < n; ++i, o.next())
        std::memcpy(&out.bytes[i * width], in.bytes.data() + std::uint64_t(base + o.offset[0]) * width, width);
    return out;
}

// One node being folded, with its constant inputs.
class Fold {
public:
    // Keeps a reference to the node and borrowed pointers to the inputs, so both must outlive the
    // Fold. A null pointer stands for an input the node leaves out or one that could not be read.
    Fold(const onnx::NodeProto &node, std::int64_t opset, std::vector<const Value *> inputs)
        : node(node), opset(opset), in(std::move(inputs)) {}

    std::vector<Value> run() const {
        // The table is the whole list of what can be folded, and the refusal below builds its text
        // from it, so a new operator needs an entry here and a method, but no change to the
        // message.
        static const std::map<std::string, std::vector<Value> (Fold::*)() const> ops = {
            {"Identity", &Fold::identity},   {"Reshape", &Fold::reshape},     {"Flatten", &Fold::flatten},
            {"Squeeze", &Fold::squeeze},     {"Unsqueeze", &Fold::unsqueeze}, {"Concat", &Fold::concat},
            {"Gather", &Fold::gather},       {"Slice", &Fold::slice},         {"Transpose", &Fold::transpose},
            {"Expand", &Fold::expand},       {"Cast", &Fold::cast},           {"ConstantOfShape", &Fold::fill},
            {"Add", &Fold::arithmetic},      {"Sub", &Fold::arithmetic},      {"Mul", &Fold::arithmetic},
            {"Div", &Fold::arithmetic},      {"Sum", &Fold::arithmetic},
        };
        auto op = ops.find(node.op_type());
        if (op == ops.end()) {
            std::string names;
            for (const auto &[name, f] : ops) names += (names.empty() ? "" : ", ") + name;
            refuse("all its inputs are constants, so OpenCV DNN 4.6 would compute it itself as it reads the model; of "
                   "constants, the preparation computes " + names + " only");
        }
        // Done once for all operators, so that the methods can divide and multiply by an input's
        // width without testing it for 0.
        for (std::size_t i = 0; i < in.size(); ++i)
            if (in[i] && width_of(in[i]->type) == 0)
                refuse("its input " + std::to_string(i) + " holds strings; OpenCV DNN 4.6 reads no strings");
        std::vector<Value> out = (this->*op->second)();
        // Also covers the results that do not pass through fitting(), such as those of identity,
        // slice and transpose.
        for (const Value &v : out)
            if (v.bytes.size() > kLargestTensorBytes)
                refuse("it computes " + std::to_string(v.bytes.size()) + " bytes from constants; OpenCV DNN 4.6 is "
                       "handed no tensor of more than " + std::to_string(kLargestTensorBytes) + " bytes");
        return out;
    }

    // Static because it needs only the dims, not the elements, of the input: a Shape node can be
    // folded while the data it describes is unknown until the network runs.
    static Value shape_of(const onnx::NodeProto &node, std::int64_t opset, const Dims &dims) {
        const std::int64_t r = std::int64_t(dims.size());
        std::int64_t start = 0, end = r;
        // Shape takes start and end from opset 15 on; under an older opset the attributes are
        // ignored and the whole shape is given.
        if (opset >= 15)
            for (const auto &a : node.attribute()) {
                if (a.name() == "start") start = a.i();
                if (a.name() == "end") end = a.i();
            }
        // Negative positions count from the end, and out-of-range ones are clamped rather than
        // refused. For dims [2, 3, 4] with start -2, start becomes 1 and the result is [3, 4]. An
        // end before the start is raised to it, which gives an empty list instead of a negative
        // length.
        const auto clamp = [r](std::int64_t x) { return std::clamp(x < 0 ? x + r : x, std::int64_t(0), r); };
        start = clamp(start);
        end = std::max(clamp(end), start);
        Value v{Tensor::INT64, {end - start}, std::string(std::size_t(end - start) * 8, '\0')};
        for (std::int64_t i = start; i < end; ++i) put(v.bytes, std::uint64_t(i - start), dims[std::size_t(i)]);
        return v;
    }

private:
    // Being noreturn, it can stand where a value would be needed: input() and combined() have
    // paths that end in it without returning anything.
    [[noreturn]] void refuse(const std::string &why) const { unsupported(node_text(node) + ": " + why); }

    const onnx::AttributeProto *attribute(const char *name) const {
        for (const auto &a : node.attribute())
            if (a.name() == name) return &a;
        return nullptr;
    }

    // Null means that the attribute is absent, which differs from a present but empty list:
    // squeeze() removes every axis of size 1 for the first and none for the second. A single
    // integer is read as a list of one.
    std::optional<Ints> attribute_ints(const char *name) const {
        const onnx::AttributeProto *a = attribute(name);
        if (!a) return std::nullopt;
        if (a->type() == onnx::AttributeProto::INT) return Ints{a->i()};
        return Ints(a->ints().begin(), a->ints().end());
    }

    std::int64_t attribute_int(const char *name, std::int64_t otherwise) const {
        return int_attribute(node, name, otherwise);
    }

    const Value &input(std::size_t i) const {
        // Covers both a node with too few inputs and an optional input left out by an empty name.
        // Methods that can do without an input ask has_input() first.
        if (i >= in.size() || !in[i]) refuse("its input " + std::to_string(i) + " is missing");
        return *in[i];
    }

    bool has_input(std::size_t i) const { return i < in.size() && in[i]; }

    // An integer input's values.
    Ints integers(std::size_t i, const char *what) const {
        // INT32 values are widened so that callers handle one type. The result is flat: gather()
        // needs the shape of its indices too and reads it from the input itself.
        const Value &v = input(i);
        Ints out;
        const std::uint64_t n = count_of(v.dims);
        if (v.type == Tensor::INT64)
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(element<std::int64_t>(v, k));
        else if (v.type == Tensor::INT32)
            for (std::uint64_t k = 0; k < n; ++k) out.push_back(element<std::int32_t>(v, k));
        else
            refuse(std::string("its ") + what + " is not of integers");
        return out;
    }

    // A list the node takes as an attribute, or from opset `since` on as input `i`.
    std::optional<Ints> list(const char *name, std::size_t i, std::int64_t since) const {
        // Just one of the two places is consulted. From `since` on an attribute of that name is
        // ignored, and before it an extra input is, so a node that uses the form of another opset
        // is read as having no list.
        if (opset >= since) return has_input(i) ? std::optional(integers(i, name)) : std::nullopt;
        return attribute_ints(name);
    }

    // An axis of a tensor of rank `rank`, from [-rank, rank) to [0, rank).
    std::size_t axis(std::int64_t a, std::size_t rank, const char *what) const {
        // For rank 3, -1 gives 2 and 3 is refused. For a scalar the range is empty, so every axis
        // is refused; this is what keeps concat() and gather() from indexing empty dims.
        const std::int64_t r = std::int64_t(rank);
        if (a < -r || a >= r)
            refuse(std::string(what) + " " + std::to_string(a) + " is outside [" + std::to_string(-r) + ", " +
                   std::to_string(r - 1) + "] for rank " + std::to_string(r));
        return std::size_t(a < 0 ? a + r : a);
    }

    // The dims of a result of `type`, once they are sizes whose product fits what OpenCV is handed.
    const Dims &fitting(const Dims &dims, int type) const {
        // Must run before the result is allocated. The negative test comes first so that the cast
        // sees sizes only, and the limit is tested after each factor, so that a long list of sizes
        // cannot wrap round to a small product.
        std::uint64_t n = 1;
        for (const std::int64_t d : dims)
            if (d < 0 || __builtin_mul_overflow(n, std::uint64_t(d), &n) || n > kLargestTensorBytes)
                refuse("it would compute a tensor of shape " + dims_text(dims) + " from constants; OpenCV DNN 4.6 is "
                       "handed no tensor of more than " + std::to_string(kLargestTensorBytes) + " bytes");
        // A type of width 0 counts as one byte an element, so the element count stays bounded even
        // then. cast() can come here with a target type it refuses only later.
        if (n * std::max<std::uint64_t>(width_of(type), 1) > kLargestTensorBytes)
            refuse("it would compute " + std::to_string(n * width_of(type)) + " bytes from constants; OpenCV DNN 4.6 "
                   "is handed no tensor of more than " + std::to_string(kLargestTensorBytes) + " bytes");
        // This is the caller's own object, not a copy. expand() and arithmetic() pass a temporary
        // and therefore copy the result into a local Dims in the same statement.
        return dims;
    }

    Value same_bytes(const Value &v, Dims dims) const {
        // The elements stay in the same order when only the shape changes, so the bytes can be
        // copied whole once the counts agree. fitting() runs first, as count_of() on unchecked
        // sizes could overflow.
        if (count_of(fitting(dims, v.type)) != count_of(v.dims))
            refuse("its input of shape " + dims_text(v.dims) + " cannot take the shape " + dims_text(dims));
        return Value{v.type, std::move(dims), v.bytes};
    }

    std::vector<Value> identity() const { return {input(0)}; }

    std::vector<Value> reshape() const {
        // Data of shape [2, 3, 4] with shape [0, -1]: the 0 copies size 2 from the data, known
        // becomes 2, and the open axis gets 24 / 2 = 12, giving [2, 12].
        const Value &data = input(0);
        const Ints shape = integers(1, "shape");
        // Without allowzero, which counts from opset 14 on, a 0 copies the data's size at the same
        // position. With it, a 0 is a real size of 0.
        const bool allow_zero = opset >= 14 && attribute_int("allowzero", 0) != 0;
        Dims dims;
        std::optional<std::size_t> open;
        std::uint64_t known = 1;
        for (std::size_t i = 0; i < shape.size(); ++i) {
            std::int64_t d = shape[i];
            if (d == 0 && !allow_zero) {
                // A 0 copies by position, so it needs an axis of the data at that same index, even
                // if the shape has more entries than the data has axes.
                if (i >= data.dims.size()) refuse("its shape " + dims_text(shape) + " copies an axis its data lacks");
                d = data.dims[i];
            }
            if (d == -1) {
                if (open) refuse("its shape " + dims_text(shape) + " leaves more than one size open");
                open = i;
            } else if (d < 0) {
                refuse("its shape " + dims_text(shape) + " holds a negative size");
            } else {
                known *= std::uint64_t(d);
            }
            // For the open axis this puts -1 in as a placeholder, to keep the positions aligned.
            // It is replaced below, before same_bytes() checks the sizes.
            dims.push_back(d);
        }
        if (open) {
            // Known sizes with a product of 0 leave the open size undetermined, since any number
            // would fit. Testing for that first also keeps the remainder from dividing by 0.
            if (known == 0 || count_of(data.dims) % known != 0)
                refuse("its data of shape " + dims_text(data.dims) + " cannot take the shape " + dims_text(shape));
            dims[*open] = std::int64_t(count_of(data.dims) / known);
        }
        return {same_bytes(data, dims)};
    }

    std::vector<Value> flatten() const {
        const Value &data = input(0);
        const std::int64_t r = std::int64_t(data.dims.size()), a = attribute_int("axis", 1);
        // Has its own range check because flatten allows the axis to equal the rank, which axis()
        // would refuse. For [2, 3, 4], axis 1 gives [2, 12], axis 0 gives [1, 24] and axis 3 gives
        // [24, 1], since the count of an empty list of dims is 1.
        if (a < -r || a > r) refuse("attribute axis " + std::to_string(a) + " is outside [-r, r] for rank " + std::to_string(r));
        const std::size_t at = std::size_t(a < 0 ? a + r : a);
        const Dims outer(data.dims.begin(), data.dims.begin() + std::ptrdiff_t(at));
        const Dims inner(data.dims.begin() + std::ptrdiff_t(at), data.dims.end());
        return {same_bytes(data, {std::int64_t(count_of(outer)), std::int64_t(count_of(inner))})};
    }

    std::vector<Value> squeeze() const {
        const Value &data = input(0);
        const std::optional<Ints> axes = list("axes", 1, 13);
        std::set<std::size_t> gone;
        if (axes) {
            for (const std::int64_t a : *axes) {
                const std::size_t at = axis(a, data.dims.size(), "its axis");
                if (data.dims[at] != 1)
                    refuse("axis " + std::to_string(a) + " of its input of shape " + dims_text(data.dims) +
                           " has size " + std::to_string(data.dims[at]) + ", and only axes of size 1 can go");
                // A set, so an axis named twice, for instance as 0 and as -3 at rank 3, is removed
                // once. The dims left are collected in a second pass, so the axes may be named in
                // any order.
                gone.insert(at);
            }
        } else {
            for (std::size_t i = 0; i < data.dims.size(); ++i)
                if (data.dims[i] == 1) gone.insert(i);
        }
        Dims dims;
        for (std::size_t i = 0; i < data.dims.size(); ++i)
            if (!gone.count(i)) dims.push_back(data.dims[i]);
        return {same_bytes(data, dims)};
    }

    std::vector<Value> unsqueeze() const {
        const Value &data = input(0);
        const std::optional<Ints> axes = list("axes", 1, 13);
        if (!axes) refuse("it names no axes");
        // The axes are positions in the result, so the rank they are checked against includes the
        // new axes. Data of [3, 4] with axes [0, -1] has a result of rank 4; -1 becomes 3, and the
        // shape is [1, 3, 4, 1].
        const std::size_t rank = data.dims.size() + axes->size();
        std::set<std::size_t> added;
        // Refusing repeats also keeps the next loop in bounds: with axes.size() distinct positions
        // added, `from` advances exactly once for each axis of the data.
        for (const std::int64_t a : *axes)
            if (!added.insert(axis(a, rank, "its axis")).second) refuse("it names an axis twice");
        Dims dims;
        for (std::size_t i = 0, from = 0; i < rank; ++i) dims.push_back(added.count(i) ? 1 : data.dims[from++]);
        return {same_bytes(data, dims)};
    }

    std::vector<Value> concat() const {
        const Value &first = input(0);
        const std::size_t at = axis(attribute_int("axis", 0), first.dims.size(), "attribute axis");
        Dims dims = first.dims;
        // Cleared because the loop adds the size of every input along this axis, the first one
        // included.
        dims[at] = 0;
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Value &v = input(i);
            // The ranks are compared before the sizes, and the loop stops at the first mismatch,
            // so v.dims is not indexed beyond what first.dims has.
            bool fits = v.type == first.type && v.dims.size() == first.dims.size();
            for (std::size_t k = 0; fits && k < v.dims.size(); ++k) fits = k == at || v.dims[k] == first.dims[k];
            if (!fits)
                refuse("its inputs of shapes " + dims_text(first.dims) + " and " + dims_text(v.dims) +
                       " cannot be joined along axis " + std::to_string(at));
            dims[at] += v.dims[at];
        }
        const std::uint64_t width = width_of(first.type);
        // `outer` counts the positions before the joined axis, and `inner` the bytes behind one
        // step along it. FLOAT inputs of [2, 2] and [2, 1] joined along axis 1 have outer 2 and
        // inner 4, so each round appends 8 bytes of the first and then 4 of the second.
        const std::uint64_t outer = count_of(Dims(first.dims.begin(), first.dims.begin() + std::ptrdiff_t(at)));
        const std::uint64_t inner = count_of(Dims(first.dims.begin() + std::ptrdiff_t(at) + 1, first.dims.end())) * width;
        Value out{first.type, fitting(dims, first.type), {}};
        out.bytes.reserve(count_of(dims) * width);
        for (std::uint64_t o = 0; o < outer; ++o)
            for (const Value *v : in) {
                // The pointer can be followed without a test, since the checking loop above called
                // input(i) for every entry and refused a null one.
                const std::uint64_t block = std::uint64_t(v->dims[at]) * inner;
                out.bytes.append(v->bytes, std::size_t(o * block), std::size_t(block));
            }
        return {out};
    }

    std::vector<Value> gather() const {
        const Value &data = input(0);
        const Ints indices = integers(1, "indices");
        const Dims &index_dims = input(1).dims;
        const std::size_t at = axis(attribute_int("axis", 0), data.dims.size(), "attribute axis");
        const std::int64_t size = data.dims[at];
        // The indexed axis is replaced by all the axes of the indices. For data of [3, 4] along
        // axis 0, indices of shape [2] give [2, 4], and a scalar index drops the axis and gives
        // [4].
        Dims dims(data.dims.begin(), data.dims.begin() + std::ptrdiff_t(at));
        dims.insert(dims.end(), index_dims.begin(), index_dims.end());
        dims.insert(dims.end(), data.dims.begin() + std::ptrdiff_t(at) + 1, data.dims.end());
        const std::uint64_t width = width_of(data.type);
        const std::uint64_t outer = count_of(Dims(data.dims.begin(), data.dims.begin() + std::ptrdiff_t(at)));
        const std::uint64_t inner = count_of(Dims(data.dims.begin() + std::ptrdiff_t(at) + 1, data.dims.end())) * width;
        Value out{data.type, fitting(dims, data.type), {}};
        out.bytes.reserve(count_of(dims) * width);
        // All indices are checked before any bytes are copied, because the copy below turns them
        // into byte positions with no check of its own. An axis of size 0 admits no index at all.
        for (const std::int64_t i : indices)
            if (i < -size || i >= size)
                refuse("input indices holds " + std::to_string(i) + "; each index must be within [" +
                       std::to_string(-size) + ", " + std::to_string(size - 1) + "] for axis " + std::to_string(at) +
                       " of its data of shape " + dims_text(data.dims));
        for (std::uint64_t o = 0; o < outer; ++o)
            for (const std::int64_t i : indices) {
                // For INT64 data of [2, 3] along axis 1, inner is 8; index -1 becomes 2, and in
                // the second row (o = 1) the copy starts at byte (1 * 3 + 2) * 8 = 40, the last
                // element.
                const std::uint64_t from = (o * std::uint64_t(size) + std::uint64_t(i < 0 ? i + size : i)) * inner;
                out.bytes.append(data.bytes, std::size_t(from), std::size_t(inner));
            }
        return {out};
    }

    std::vector<Value> slice() const {
        const Value &data = input(0);
        const std::size_t rank = data.dims.size();
        // From opset 10 on, Slice takes its lists as inputs and may have steps; before that they
        // are attributes and each step stays 1, as `steps` is filled below.
        const bool inputs = opset >= 10;
        const Ints starts = inputs ? integers(1, "starts") : attribute_ints("starts").value_or(Ints{});
        const Ints ends = inputs ? integers(2, "ends") : attribute_ints("ends").value_or(Ints{});
        Ints axes, steps(starts.size(), 1);
        if (inputs ? has_input(3) : attribute("axes") != nullptr) {
            axes = inputs ? integers(3, "axes") : *attribute_ints("axes");
        } else {
            // Without axes, the lists apply to the leading axes in order.
            for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(std::int64_t(i));
        }
        if (inputs && has_input(4)) steps = integers(4, "steps");
        if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
            refuse("its starts, ends, axes and steps must hold one entry each for every axis sliced");
        // Axes that are not sliced keep their size, start 0 and step 1 from these initial values.
        Dims dims = data.dims;
        Ints from(rank, 0), by(rank, 1);
        std::set<std::size_t> seen;
        for (std::size_t k = 0; k < starts.size(); ++k) {
            const std::size_t at = axis(axes[k], rank, "its axis");
            if (!seen.insert(at).second) refuse("it slices axis " + std::to_string(at) + " twice");
            const std::int64_t d = data.dims[at], step = steps[k];
            if (step == 0) refuse("its step along axis " + std::to_string(at) + " is 0");
            // As ONNX defines it: negative positions count from the end, then both are clamped.
            std::int64_t b = starts[k], e = ends[k];
            // With a negative step the end may lie before element 0, so an end below -d becomes
            // -1, not 0. For d = 5, start -1, the least 64-bit end and step -2: b = 4, e = -1 and
            // span = 5, so the elements are 4, 2 and 0. Testing against -d before adding d also
            // keeps the sum from overflowing.
            b = b < 0 ? (b < -d ? 0 : b + d) : b;
            e = e < 0 ? (e < -d ? -1 : e + d) : e;
            std::int64_t span = 0;
            if (step > 0) {
                // Going forwards the end is exclusive and may equal d, so both positions are held
                // to [0, d]; the -1 set above for a far negative end becomes 0 here.
                b = std::min(b, d);
                e = std::clamp(e, std::int64_t(0), d);
                span = e - b;
            } else {
                // Going backwards the first element read is b itself, so it can be d - 1 at most.
                // For an axis of size 0 both become -1 and the span is 0.
                b = std::min(b, d - 1);
                e = std::min(e, d - 1);
                span = b - e;
            }
            // The step's magnitude, computed by way of step + 1 because the least 64-bit integer
            // has no positive counterpart to negate to. Step -2 gives -(-1) + 1 = 2.
            const std::uint64_t stride = step > 0 ? std::uint64_t(step) : std::uint64_t(-(step + 1)) + 1;
            // The span divided by the stride, rounded up, in a form that does not add the stride
            // to the span and so cannot overflow for a huge step: span 5 and stride 2 give 4 / 2 +
            // 1 = 3.
            dims[at] = span > 0 ? std::int64_t((std::uint64_t(span) - 1) / stride + 1) : 0;
            from[at] = b;
            by[at] = dims[at] > 1 ? step : 1;  // a step past the axis is never taken
        }
        const Ints own = strides_of(data.dims);
        Ints strides(rank);
        std::int64_t base = 0;
        for (std::size_t i = 0; i < rank; ++i) {
            // The slice becomes a walk over the data with scaled strides. Data of [4, 5], its
            // second axis sliced from 4 by -2, has strides [5, -2] and base 4, and reads elements
            // 4, 2, 0, then 9, 7, 5. Where one element or none is taken, `by` is 1, so a huge step
            // does not get into this product.
            strides[i] = own[i] * by[i];
            base += own[i] * from[i];
        }
        // With nothing to read, the base may point past the end of the data, as when a start was
        // clamped to d, so the empty result is made without it.
        if (count_of(dims) == 0) return {Value{data.type, dims, {}}};
        return {moved(data, dims, strides, base)};
    }

    std::vector<Value> transpose() const {
        const Value &data = input(0);
        const std::size_t rank = data.dims.size();
        Ints perm = attribute_ints("perm").value_or(Ints{});
        // An absent or empty perm reverses the axes, which is ONNX's default; for a scalar it
        // stays empty and the one element is copied.
        if (perm.empty())
            for (std::size_t i = rank; i-- > 0;) perm.push_back(std::int64_t(i));
        if (perm.size() != rank) refuse("attribute perm does not permute the " + std::to_string(rank) + " axes of its input");
        const Ints own = strides_of(data.dims);
        Dims dims(rank);
        Ints strides(rank);
        std::set<std::size_t> seen;
        for (std::size_t i = 0; i < rank; ++i) {
            const std::size_t from = axis(perm[i], rank, "attribute perm holds");
            // As many entries as axes, each in range and none repeated, make perm a full
            // permutation, so the result has as many elements as the data.
            if (!seen.insert(from).second) refuse("attribute perm names axis " + std::to_string(from) + " twice");
            // Axis i of the result walks along axis `from` of the data and so takes its size and
            // its stride. For [2, 3, 4] with perm [2, 0, 1], own is [12, 4, 1], the dims are [4,
            // 2, 3] and the strides [1, 12, 4].
            dims[i] = data.dims[from];
            strides[i] = own[from];
        }
        return {moved(data, dims, strides)};
    }

    // The shape that ONNX's multidirectional broadcasting gives inputs of `a` and `b`.
    Dims broadcast(const Dims &a, const Dims &b) const {
        Dims out(std::max(a.size(), b.size()), 1);
        // Counts from the last axis, and a shape that has run out supplies 1s: [3, 1] with [2, 1,
        // 4] gives 4, then 3, then 2, so [2, 3, 4].
        for (std::size_t i = 1; i <= out.size(); ++i) {
            const std::int64_t x = i <= a.size() ? a[a.size() - i] : 1, y = i <= b.size() ? b[b.size() - i] : 1;
            if (x != y && x != 1 && y != 1)
                refuse("its inputs of shapes " + dims_text(a) + " and " + dims_text(b) + " do not broadcast");
            // Picks whichever size is not 1 rather than the larger one, so that 1 against 0 gives
            // 0.
            out[out.size() - i] = x == 1 ? y : x;
        }
        return out;
    }

    std::vector<Value> expand() const {
        const Value &data = input(0);
        // Broadcasting works both ways, so the result can be larger than the requested shape: data
        // of [3] expanded to [1] stays [3]. Sizes in the shape input are not checked until
        // fitting(), which refuses a negative one that got through the broadcast.
        const Dims dims = fitting(broadcast(data.dims, integers(1, "shape")), data.type);
        return {moved(data, dims, broadcast_strides(data.dims, dims))};
    }

    std::vector<Value> fill() const {
        // Without a value attribute ONNX fills with a single-precision 0, which is four zero
        // bytes.
        Value element{Tensor::FLOAT, {}, std::string(4, '\0')};
        if (const onnx::AttributeProto *a = attribute("value")) {
            const std::optional<Value> given = value_of(a->t());
            // Tests the number of elements and not the rank, so both a scalar and a tensor of
            // shape [1] are accepted. Strings give null from value_of() and are refused here too.
            if (!given || count_of(given->dims) != 1) refuse("attribute value must hold one number");
            element = *given;
        }
        // A missing shape input is treated like an empty one: both give a scalar.
        const Ints shape = has_input(0) ? integers(0, "input") : Ints{};
        Value out{element.type, fitting(shape, element.type), {}};
        const std::uint64_t n = count_of(shape);
        out.bytes.reserve(n * element.bytes.size());
        for (std::uint64_t i = 0; i < n; ++i) out.bytes += element.bytes;
        return {out};
    }

    std::vector<Value> cast() const {
        const Value &data = input(0);
        // A missing attribute gives 0, which is no numeric type, so it ends in the refusal below.
        const int to = int(attribute_int("to", 0));
        Value out{to, fitting(data.dims, to), std::string(count_of(data.dims) * width_of(to), '\0')};
        const std::uint64_t n = count_of(data.dims);
        bool known = false;
        // Two nested dispatches turn the two runtime types into a pair of C++ types. `known`
        // becomes true only if both are found; if the source type is not numeric the inner call
        // does not happen and it stays false.
        with_numeric_type(data.type, [&](auto from) {
            known = with_numeric_type(to, [&](auto into) {
                using From = decltype(from);
                using To = decltype(into);
                for (std::uint64_t i = 0; i < n; ++i) put(out.bytes, i, converted<From, To>(element<From>(data, i)));
            });
        });
        if (!known)
            refuse("it casts " + onnx_type_name(data.type) + " to " + onnx_type_name(to) +
                   "; the preparation casts between numbers and booleans only");
        return {out};
    }

    // As ONNX casts: floating point to integers truncates, a value the target cannot hold is an
    // error rather than a wrapped number, integers narrow as two's complement does.
    template <typename From, typename To>
    To converted(From x) const {
        if constexpr (std::is_same_v<To, bool>) {
            // Everything but zero is true, fractions such as 0.5 and NaN included, so this case
            // must come before the truncation below.
            return x != From(0);
        } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
            // Truncating before the range test lets values just beyond the limits in: 255.9 fits
            // UINT8 as 255 and -0.5 as 0, while 256.0 is refused. The test is written as a negated
            // conjunction so that NaN, which compares false with everything, is refused as well.
            const long double v = std::trunc(static_cast<long double>(x));
            if (!(v >= static_cast<long double>(std::numeric_limits<To>::min()) &&
                  v <= static_cast<long double>(std::numeric_limits<To>::max())))
                refuse("it casts " + std::to_string(static_cast<double>(x)) + " to an integer type that cannot hold it");
            return static_cast<To>(v);
        } else {
            // Covers integers and booleans to any number, and floating point to floating point.
            // 300 as UINT8 becomes 44.
            return static_cast<To>(x);
        }
    }

    std::vector<Value> arithmetic() const {
        const std::string &op = node.op_type();
        // Works from left to right, with the result so far as the left operand, so Sum can take
        // any number of inputs. With a single input the loop does not run and a copy of it is
        // returned.
        Value acc = input(0);
        for (std::size_t k = 1; k < in.size(); ++k) {
            const Value &b = input(k);
            if (b.type != acc.type)
                refuse("its inputs are of element types " + onnx_type_name(acc.type) + " and " + onnx_type_name(b.type));
            // Broadcasts anew for each input, so the shape can grow on the way: a Sum over [3] and
            // then [2, 1] goes from [3] to [2, 3].
            const Dims dims = fitting(broadcast(acc.dims, b.dims), acc.type);
            Value out{acc.type, dims, std::string(count_of(dims) * width_of(acc.type), '\0')};
            // BOOL is excluded at run time, but with_numeric_type still instantiates the lambda
            // for bool; that is why combined() needs a branch for it that compiles.
            const bool known = acc.type != Tensor::BOOL && with_numeric_type(acc.type, [&](auto zero) {
                using T = decltype(zero);
                // Source 0 is the accumulated value and source 1 the new input. The order matters
                // for Sub and Div.
                Odometer o(dims, {broadcast_strides(acc.dims, dims), broadcast_strides(b.dims, dims)});
                const std::uint64_t n = count_of(dims);
                for (std::uint64_t i = 0; i < n; ++i, o.next())
                    put(out.bytes, i, combined<T>(op, element<T>(acc, std::uint64_t(o.offset[0])),
                                                  element<T>(b, std::uint64_t(o.offset[1]))));
            });
            if (!known) refuse("it computes with " + onnx_type_name(acc.type) + ", which the preparation does not");
            // Replaced only after the loop, since the loop reads the old elements again wherever
            // they are broadcast.
            acc = std::move(out);
        }
        return {acc};
    }

    // Integers wrap as two's complement does, and divide truncating; floating point rounds as
    // IEEE 754 does.
    template <typename T>
    T combined(const std::string &op, T a, T b) const {
        if constexpr (std::is_same_v<T, bool>) {
            refuse("it computes with booleans, which ONNX's " + op + " does not take");
        } else if constexpr (std::is_integral_v<T>) {
            using U = std::make_unsigned_t<T>;
            if (op == "Div") {
                // Integer division by 0, and the least value divided by -1, whose quotient the
                // type cannot hold, are both undefined in C++ and can stop the process, so they
                // are refused before the division.
                if (b == 0) refuse("it divides an integer by 0");
                if (std::is_signed_v<T> && a == std::numeric_limits<T>::min() && b == T(-1))
                    refuse("it divides the least integer of its type by -1");
                return T(a / b);
            }
            // Computing in the unsigned type gives a wrapped result: INT8 127 + 1 is 128 as an
            // unsigned byte and -128 once converted back. Whatever is not Sub or Mul here is Add
            // or Sum, which both add.
            const U x = U(a), y = U(b);
            return T(op == "Sub" ? U(x - y) : op == "Mul" ? U(x * y) : U(x + y));
        } else {
            // Division by 0 is not refused here: under IEEE 754 it gives an infinity or NaN, which
            // is stored as the result.
            return op == "Sub" ? a - b : op == "Mul" ? a * b : op == "Div" ? a / b : a + b;
        }
    }

    const onnx::NodeProto &node;
    std::int64_t opset;
    std::vector<const Value *> in;
};

// The constants of the graph as OpenCV's importer takes them, by name: initializers and the values
// of Constant nodes, read when a fold needs them, and what the folding computed.
class Constants {
public:
    explicit Constants(const onnx::GraphProto &g) : given_(constant_tensors(g)) {
        // These attributes hold plain numbers with no TensorProto to point at, so they are
        // converted at once, while the tensors in given_ wait until get() asks for them.
        for (const auto &n : g.node()) {
            if (n.op_type() != "Constant" || !default_domain(n.domain()) || n.output_size() < 1) continue;
            for (const auto &a : n.attribute())
                if (a.name() == "value_float" || a.name() == "value_floats" || a.name() == "value_int" ||
                    a.name() == "value_ints")
                    computed_[n.output(0)] = attribute_value(a);
        }
    }

    // True also for constants whose elements get() cannot read. sweep() relies on the difference
    // to refuse a node that OpenCV would compute and the folding cannot.
    bool has(const std::string &name) const { return given_.count(name) || computed_.count(name); }

    // Null for a constant whose elements the folding does not read (strings, unknown types).
    const Value *get(const std::string &name) {
        // Computed values are looked up first, so a tensor is converted once at most and then
        // served from here.
        auto at = computed_.find(name);
        if (at != computed_.end()) return &at->second;
        auto given = given_.find(name);
        if (given == given_.end()) return nullptr;
        std::optional<Value> v = value_of(*given->second);
        if (!v) return nullptr;
        // The pointer stays valid when later calls add entries, because an unordered_map does not
        // move its elements as it grows. sweep() depends on that: it collects pointers to several
        // inputs, and each lookup may insert.
        return &(computed_[name] = std::move(*v));
    }

    void add(const std::string &name, Value v) { computed_[name] = std::move(v); }

    // Reads no elements, so the shape of a constant that get() cannot read, such as one of
    // strings, is still known to a Shape node.
    std::optional<Dims> dims_of(const std::string &name) const {
        if (auto at = computed_.find(name); at != computed_.end()) return at->second.dims;
        if (auto at = given_.find(name); at != given_.end()) return Dims(at->second->dims().begin(), at->second->dims().end());
        return std::nullopt;
    }

private:
    static Value attribute_value(const onnx::AttributeProto &a) {
        // Relies on the four names the constructor lets through: the beginning tells integers from
        // floats, and a final "s" marks a list, which becomes a tensor of one axis. The singular
        // forms keep empty dims and are scalars.
        const bool ints = a.name().rfind("value_int", 0) == 0, many = a.name().back() == 's';
        Value v{ints ? Tensor::INT64 : Tensor::FLOAT, {}, {}};
        if (ints) {
            const Ints values = many ? Ints(a.ints().begin(), a.ints().end()) : Ints{a.i()};
            v.bytes.assign(reinterpret_cast<const char *>(values.data()), values.size() * 8);
            if (many) v.dims = {std::int64_t(values.size())};
        } else {
            const std::vector<float> values = many ? std::vector<float>(a.floats().begin(), a.floats().end())
                                                   : std::vector<float>{a.f()};
            v.bytes.assign(reinterpret_cast<const char *>(values.data()), values.size() * 4);
            if (many) v.dims = {std::int64_t(values.size())};
        }
        return v;
    }

    std::unordered_map<std::string, const Tensor *> given_;
    // Takes precedence over given_ in get() and dims_of(), and serves both as a cache of converted
    // tensors and as the store of folded results.
    std::unordered_map<std::string, Value> computed_;
};

// What OpenCV's importer takes for constants before it computes any node: initializers and the
// outputs of Constant nodes.
std::unordered_set<std::string> given_constants(const onnx::GraphProto &g) {
    std::unordered_set<std::string> constants;
    for (const auto &t : g.initializer()) constants.insert(t.name());
    // Counts every Constant node whatever attribute holds its value, since only the names matter
    // to the callers.
    for (const auto &n : g.node())
        if (n.op_type() == "Constant" && default_domain(n.domain()))
            for (const auto &o : n.output()) constants.insert(o);
    return constants;
}

bool folded_by_opencv(const onnx::NodeProto &n, const std::function<bool(const std::string &)> &constant) {
    if (!default_domain(n.domain()) || n.op_type() == "Constant") return false;
    // True whatever its input is: a Shape node depends on the shape and not on the values, so its
    // input need not be a constant.
    if (n.op_type() == "Shape") return true;
    bool any = false;
    for (const auto &i : n.input()) {
        // An optional input left out by an empty name does not keep the node from being folded. A
        // node with no named input at all returns false, since there are no constants for it to be
        // computed from.
        if (i.empty()) continue;
        if (!constant(i)) return false;
        any = true;
    }
    return any;
}

// One sweep of the graph in order: folds each node whose inputs are all constants now, and each
// Shape node whose input's shape is known. False when none was.
bool sweep(onnx::ModelProto &model, std::int64_t opset) {
    auto &g = *model.mutable_graph();
    // Taken once, before any folding, so shapes that become known through this sweep's results are
    // not in it. fold_constants() runs inference and sweeps again for those.
    const std::unordered_map<std::string, Dims> shapes = known_shapes(g);
    std::set<std::string> outputs;
    for (const auto &o : g.output()) outputs.insert(o.name());
    Constants constants(g);
    // The nodes that stay are moved here in their order, and the folded ones are simply not added.
    google::protobuf::RepeatedPtrField<onnx::NodeProto> kept;
    std::vector<std::string> made;
    for (auto &n : *g.mutable_node()) {
        std::vector<Value> results;
        if (n.op_type() == "Shape" && default_domain(n.domain()) && n.input_size() == 1) {
            // A constant's own dims come first, and this includes results of earlier nodes in the
            // same sweep. The inferred shape is used only if all its sizes are known; otherwise
            // the Shape node stays in the graph for a later sweep.
            std::optional<Dims> dims = constants.dims_of(n.input(0));
            if (auto at = shapes.find(n.input(0)); !dims && at != shapes.end() && fully_known(at->second))
                dims = at->second;
            if (dims) results.push_back(Fold::shape_of(n, opset, *dims));
        } else if (folded_by_opencv(n, [&](const std::string &name) { return constants.has(name); })) {
            std::vector<const Value *> in;
            for (const auto &i : n.input()) in.push_back(i.empty() ? nullptr : constants.get(i));
            // An omitted input is null by design and passes. A null with a name is a constant that
            // could not be read, and it has to be caught here, where the name is still at hand for
            // the message.
            for (std::size_t i = 0; i < in.size(); ++i)
                if (!n.input(int(i)).empty() && !in[i])
                    unsupported(node_text(n) + ": its input \"" + n.input(int(i)) + "\" is a constant of a type the "
                                "preparation does not read, and OpenCV DNN 4.6 would compute the node itself");
            results = Fold(n, opset, std::move(in)).run();
        }
        // Each fold gives one result, so an empty list means that the node was not folded. Fold
        // only refers to `n`, so moving the node must come after run().
        if (results.empty()) {
            kept.Add(std::move(n));
            continue;
        }
        for (int i = 0; i < n.output_size() && i < int(results.size()); ++i) {
            if (n.output(i).empty()) continue;
            if (outputs.count(n.output(i)))
                unsupported(node_text(n) + ": its output \"" + n.output(i) + "\" is an output of the graph and is "
                            "computed from constants alone; OpenCV DNN 4.6 serves graph outputs only from layers it runs");
            // Added at once, so a later node that reads this output can fold in the same sweep. As
            // ONNX lists nodes after the ones they read from, a whole chain of constants goes in
            // one pass.
            constants.add(n.output(i), std::move(results[std::size_t(i)]));
            made.push_back(n.output(i));
        }
    }
    // Must happen even if nothing was folded: the kept nodes were moved out of the graph, and
    // returning before the swap would leave emptied nodes behind.
    g.mutable_node()->Swap(&kept);
    if (made.empty()) return false;
    // Every name in `made` was stored through add(), so get() finds it among the computed values
    // and the pointer is not null. The results become initializers because the nodes that produced
    // them are gone.
    for (const auto &name : made) *g.add_initializer() = tensor_of(*constants.get(name), name);
    return true;
}

// Initializers that only the folded nodes read are left out: OpenCV reads every initializer.
void drop_unread_initializers(onnx::GraphProto &g) {
    std::unordered_set<std::string> read;
    // Goes into subgraphs because their nodes may read initializers of the outer graph by name. A
    // subgraph's own name that happens to match only keeps an initializer that could have gone.
    std::function<void(const onnx::GraphProto &)> mark = [&](const onnx::GraphProto &graph) {
        for (const auto &n : graph.node()) {
            for (const auto &i : n.input()) read.insert(i);
            for (const auto &a : n.attribute()) {
                if (a.has_g()) mark(a.g());
                for (const auto &sub : a.graphs()) mark(sub);
            }
        }
        for (const auto &o : graph.output()) read.insert(o.name());
    };
    mark(g);
    // An initializer with the name of a graph input is that input's default value, so it stays
    // even if no node reads it.
    for (const auto &i : g.input()) read.insert(i.name());
    auto *inits = g.mutable_initializer();
    // Runs backwards, so that deleting an entry does not shift the ones still to be visited.
    for (int i = inits->size() - 1; i >= 0; --i)
        if (!read.count(inits->Get(i).name())) inits->DeleteSubrange(i, 1);
}

}  // namespace

bool computed_at_import(const onnx::ModelProto &model) {
    const auto &g = model.graph();
    // The outputs of folded nodes need not be followed here: the first node of any chain of
    // constants reads given constants only, and finding that one is enough to answer.
    const std::unordered_set<std::string> constants = given_constants(g);
    return std::any_of(g.node().begin(), g.node().end(), [&](const onnx::NodeProto &n) {
        return folded_by_opencv(n, [&](const std::string &name) { return constants.count(name) > 0; });
    });
}

namespace {

// BOOL is left out on purpose of the integer types, so a Cast from booleans does not count as one
// OpenCV computes rightly.
bool is_integer(int type) {
    switch (type) {
        case Tensor::INT8: case Tensor::UINT8: case Tensor::INT16: case Tensor::UINT16:
        case Tensor::INT32: case Tensor::UINT32: case Tensor::INT64: case Tensor::UINT64: return true;
        default: return false;
    }
}

}  // namespace

bool opencv_computes_constants_rightly(const onnx::ModelProto &inferred) {
    const auto &g = inferred.graph();
    const std::unordered_map<std::string, Dims> shapes = known_shapes(g);
    std::unordered_map<std::string, int> types;
    // Later entries overwrite earlier ones, and the initializers, which state their own element
    // type, are written last.
    for (const auto *infos : {&g.input(), &g.value_info(), &g.output()})
        for (const auto &v : *infos)
            if (v.type().has_tensor_type()) types[v.name()] = v.type().tensor_type().elem_type();
    for (const auto &t : g.initializer()) types[t.name()] = t.data_type();
    // Nothing computed is added to this one, so get() returns null for the result of another
    // folded node. The checks on Gather's index and Slice's steps then answer false, since the
    // value cannot be inspected.
    Constants given(g);
    std::unordered_set<std::string> constants = given_constants(g);  // and what it computes, as it goes
    const auto dims = [&](const std::string &name) -> std::optional<Dims> {
        auto at = shapes.find(name);
        if (at == shapes.end() || !fully_known(at->second)) return std::nullopt;
        return at->second;
    };
    // Lists what is accepted, and any operator not named gets false. A wrong false leads to no
    // more than the answer that OpenCV cannot be relied on, so new cases belong here only once
    // they are known to agree with ONNX.
    const auto computed_rightly = [&](const onnx::NodeProto &n) {
        const std::string &op = n.op_type();
        if (op == "Shape") return n.input_size() == 1 && dims(n.input(0)).has_value();
        if (op == "Unsqueeze" || op == "Flatten" || op == "Reshape" || op == "Transpose" || op == "ConstantOfShape")
            return true;
        if (op == "Concat")
            return std::all_of(n.input().begin(), n.input().end(), [&](const std::string &i) {
                // Needs every input's shape to be fully known and to hold at least one element; an
                // empty input makes the answer false.
                const std::optional<Dims> d = dims(i);
                return d && count_of(*d) > 0;
            });
        if (op == "Gather") {
            const Value *index = n.input_size() == 2 ? given.get(n.input(1)) : nullptr;
            // Accepts only a scalar index, so element 0 exists when it is read below. Neither the
            // axis nor the index may be negative.
            if (!index || !index->dims.empty() || int_attribute(n, "axis", 0) < 0) return false;
            if (index->type == Tensor::INT64) return element<std::int64_t>(*index, 0) >= 0;
            return index->type == Tensor::INT32 && element<std::int32_t>(*index, 0) >= 0;
        }
        if (op == "Slice") {
            // With fewer than five inputs, or the fifth left empty, there are no steps and each is
            // 1.
            if (n.input_size() < 5 || n.input(4).empty()) return true;
            const Value *steps = given.get(n.input(4));
            if (!steps || steps->type != Tensor::INT64) return false;
            // Every step has to be positive; a reversed slice makes the answer false.
            for (std::uint64_t i = 0; i < count_of(steps->dims); ++i)
                if (element<std::int64_t>(*steps, i) <= 0) return false;
            return true;
        }
        if (op == "Cast")
            return n.input_size() == 1 && is_integer(types[n.input(0)]) &&
                   int_attribute(n, "to", 0) == Tensor::FLOAT;
        if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div" || op == "Sum") {
            const std::optional<Dims> first = n.input_size() ? dims(n.input(0)) : std::nullopt;
            // Requires all inputs to be FLOAT and of one identical, fully known shape, so nothing
            // that needs broadcasting is accepted. Since `first` is known here, an input of
            // unknown shape compares unequal.
            return first && std::all_of(n.input().begin(), n.input().end(), [&](const std::string &i) {
                       return dims(i) == first && types[i] == Tensor::FLOAT;
                   });
        }
        return false;
    };
    for (const auto &n : g.node()) {
        if (!folded_by_opencv(n, [&](const std::string &name) { return constants.count(name) > 0; })) continue;
        if (!computed_rightly(n)) return false;
        // Makes the outputs constants for the nodes that follow, so a chain is judged link by link
        // in graph order, and one wrong link is enough for a false answer.
        for (const auto &o : n.output()) constants.insert(o);
    }
    return true;
}

bool fold_constants(onnx::ModelProto &model) {
    const std::int64_t opset = default_opset(model.opset_import(), 1);
    const auto shape_left = [&model] {
        const auto &nodes = model.graph().node();
        return std::find_if(nodes.begin(), nodes.end(), [](const onnx::NodeProto &n) {
            return n.op_type() == "Shape" && default_domain(n.domain());
        });
    };
    bool changed = false;
    // Inference runs again only for a Shape node whose input's shape the constants may settle.
    while (sweep(model, opset)) {
        changed = true;
        // One sweep already follows a chain of constants to its end, so another can only help a
        // Shape node that is left. Suppose a folded chain gives the target shape of a Reshape, and
        // a second Shape node reads that Reshape's output: inference can now work out its dims,
        // and the next sweep folds it. The loop ends because each further round must remove at
        // least one node.
        if (shape_left() == model.graph().node().end()) break;
        onnx::shape_inference::InferShapes(model);
    }
    // Reached with a Shape node left only when a sweep folded nothing more, so no further round
    // would settle it.
    if (const auto n = shape_left(); n != model.graph().node().end())
        unsupported(node_text(*n) + ": the shape of its input is not known after ONNX's shape inference, and OpenCV "
                    "DNN 4.6 would compute it itself as it reads the model");
    // An unchanged model keeps its unread initializers, so a return of false means that the
    // model's contents are as they were given.
    if (changed) drop_unread_initializers(*model.mutable_graph());
    return changed;
}

}  // namespace morvane::onnxmodel
