// Attribute values held to their operators' rules before OpenCV or ONNX's shape inference reads them.
#include "morvane/onnxmodel/attribute_checks.h"

#include "morvane/onnxmodel/graph_shapes.h"
#include "morvane/onnxmodel/steps.h"
#include "morvane/onnxmodel/tensor_checks.h"

#include <onnx/defs/tensor_proto_util.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace morvane::onnxmodel {

namespace {

using Ints = std::vector<std::int64_t>;
using Tensor = onnx::TensorProto;

// OpenCV DNN 4.6 reads sizes, strides, groups and the like into 32-bit ints, and ONNX's shape
// inference narrows some of them so.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();

// The most values a list read from a constant input may hold: axes, pads, scales, sizes and the
// like hold a few for each axis. So many stay within the 4 KiB up to which the model's skeleton
// keeps a value field whole, so the rules read what OpenCV will read.
constexpr std::uint64_t kReadableElements = 256;

std::string text(const Ints &v) { return list_text(v); }

// std::to_string prints six decimals, and the trailing zeros go: 2.500000 becomes 2.5, and
// 100.000000 stops at its point, giving "100." and then 100. The point shields the zeros of the
// whole part. A value that rounds to nothing at six decimals, such as 0.0000001, shows as 0.
std::string text(const std::vector<float> &v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        std::string f = std::to_string(v[i]);
        f.erase(f.find_last_not_of('0') + 1);
        if (!f.empty() && f.back() == '.') f.pop_back();
        s += (i ? ", " : "") + f;
    }
    return s + "]";
}

// The rules count on this not returning: after a refusal they go on to use values that the refusal
// has ruled out, as cumsum_along_the_last_axis does with its shape pointer.
[[noreturn]] void refuse(const onnx::NodeProto &node, const std::string &why) {
    unsupported(node_text(node) + ": " + why);
}

// The product of the dims, so a tensor without dims (a scalar) counts 1 and one with a 0 among
// small dims counts 0. A negative dim or a product past 64 bits gives nullopt, even if a later dim
// is 0: dims 2^40, 2^40, 0 stop at the second.
std::optional<std::uint64_t> element_count(const Tensor &t) {
    std::uint64_t n = 1;
    for (const std::int64_t d : t.dims())
        if (d < 0 || __builtin_mul_overflow(n, std::uint64_t(d), &n)) return std::nullopt;
    return n;
}

// Callers treat the two failures differently: Node::constant_values refuses the model on TooMany
// and takes OtherType as a value not at hand, while gather_indices_within_axis lets both pass.
enum class Held { Values, OtherType, TooMany };

// The values of an integer (or, for T float, a float) tensor: OtherType for another element type,
// TooMany past kReadableElements.
template <typename T>
std::pair<Held, std::vector<T>> values_of(const Tensor &t) {
    const int type = t.data_type();
    // The conditional splits the whole test: for a floating T only FLOAT is read, otherwise INT64
    // or INT32.
    if (std::is_floating_point_v<T> ? type != Tensor::FLOAT : type != Tensor::INT64 && type != Tensor::INT32)
        return {Held::OtherType, {}};
    const auto n = element_count(t);
    // The count comes from the dims alone, before any data is unpacked, so a huge tensor costs
    // nothing here. An uncountable one is treated as too large.
    if (!n || *n > kReadableElements) return {Held::TooMany, {}};
    std::vector<T> out;
    // All three branches are compiled for both T, hence the T(v) conversions. The type test above
    // leaves only the last reachable for float and only the first two for integers.
    if (type == Tensor::INT32)
        for (const std::int32_t v : onnx::ParseData<std::int32_t>(&t)) out.push_back(T(v));
    else if (type == Tensor::INT64)
        for (const std::int64_t v : onnx::ParseData<std::int64_t>(&t)) out.push_back(T(v));
    else
        for (const float v : onnx::ParseData<float>(&t)) out.push_back(T(v));
    return {Held::Values, std::move(out)};
}

// What a graph's nodes may take as constants, and which node gives each tensor: its own
// initializers and Constant nodes, and those of the graphs around it.
class Scope {
public:
    using Nodes = google::protobuf::RepeatedPtrField<onnx::NodeProto>;
    using Initializers = google::protobuf::RepeatedPtrField<Tensor>;

    // Keeps pointers into the protobuf messages, so the model must outlive the scope and stay
    // unchanged meanwhile. `initializers` is null for a function body, which has none. Constant
    // nodes are added after the initializers and replace one of the same name.
    Scope(const Nodes &nodes, const Initializers *initializers, const Scope *outer) : outer_(outer) {
        if (initializers)
            for (const auto &t : *initializers) constants_[t.name()] = &t;
        for (const auto &n : nodes) add_node(n);
    }

    // The search runs from the innermost graph outwards, so a subgraph's own constant hides one of
    // the same name further out. Null means that no graph on the way holds such a constant.
    const Tensor *constant(const std::string &name) const {
        auto at = constants_.find(name);
        if (at != constants_.end()) return at->second;
        return outer_ ? outer_->constant(name) : nullptr;
    }

    // The node whose output `name` is, and which of its outputs.
    std::optional<std::pair<const onnx::NodeProto *, int>> producer(const std::string &name) const {
        // Only node outputs are recorded, so a name that is just a graph input or an initializer
        // gives nullopt.
        auto at = producers_.find(name);
        if (at != producers_.end()) return at->second;
        return outer_ ? outer_->producer(name) : std::nullopt;
    }

private:
    void add_node(const onnx::NodeProto &n) {
        // An optional output left out has an empty name and is recorded under it too.
        // Node::producer does not ask for it, because has_input turns empty names away.
        for (int i = 0; i < n.output_size(); ++i) producers_[n.output(i)] = {&n, i};
        if (n.op_type() != "Constant" || !default_domain(n.domain()) || n.output_size() < 1) return;
        for (const auto &a : n.attribute()) {
            // A tensor value is pointed to where it lies in the model. The int and float forms
            // have no tensor to point to, so one is built for them below. Other forms, such as a
            // string or a sparse tensor, are not registered, and constant() does not find them.
            if (a.name() == "value" && a.has_t()) {
                constants_[n.output(0)] = &a.t();
            } else if (a.name() == "value_int" || a.name() == "value_ints" || a.name() == "value_float" ||
                       a.name() == "value_floats") {
                Tensor &t = made_.emplace_back();
                // Tests for the prefix "value_int", which "value_ints" shares, so both integer
                // forms become INT64 and both float forms FLOAT.
                const bool ints = a.name().rfind("value_int", 0) == 0;
                t.set_data_type(ints ? Tensor::INT64 : Tensor::FLOAT);
                // The list forms get one dim, their length, and the single forms get none:
                // value_ints [2, 3] has dims [2], value_int 5 is a scalar. split_sizes and
                // split_sum_is_axis tell a chunk size from a list of parts by this difference.
                if (a.name() == "value_ints") t.add_dims(a.ints_size());
                if (a.name() == "value_floats") t.add_dims(a.floats_size());
                if (a.name() == "value_int") t.add_int64_data(a.i());
                for (const auto v : a.ints()) t.add_int64_data(v);
                if (a.name() == "value_float") t.add_float_data(a.f());
                for (const auto v : a.floats()) t.add_float_data(v);
                constants_[n.output(0)] = &t;
            }
        }
    }

    // Not owned. The enclosing graph's scope is a local of Walk::graph or Walk::model and outlives
    // the scopes of the subgraphs walked from there.
    const Scope *outer_;
    std::unordered_map<std::string, const Tensor *> constants_;
    std::unordered_map<std::string, std::pair<const onnx::NodeProto *, int>> producers_;
    // Holds the tensors built for Constant nodes without one. It is a deque because constants_
    // points at its elements: growing a deque at the end leaves them where they are, while a
    // vector could move them. A copied Scope would still point into the tensors of the one it was
    // copied from.
    std::deque<Tensor> made_;
};

// Where a rule finds an integer list or a number: the attribute `name`, or from opset
// `input_since` on the node's input `input`, which the schema calls `name` too.
struct Source {
    // Null stands for a value the operator does not have, as with the sizes of Upsample in
    // resize_targets.
    const char *name;
    // With -1 the value is looked for as an attribute at every opset.
    int input = -1;
    // The first opset at which the value is an input. {"axes", 1, 13} is an attribute up to opset
    // 12 and input 1 from 13 on; a 0 here makes it an input at every opset.
    std::int64_t input_since = std::numeric_limits<std::int64_t>::max();
};

// Shapes ONNX's shape inference gave the graph's tensors, and those of the graphs around it.
class Shapes {
public:
    Shapes(const onnx::GraphProto &g, const Shapes *outer) : outer_(outer), shapes_(known_shapes(g)) {}

    // Null when neither this graph nor one around it has a shape for the name. The pointer leads
    // into the map, so it is good only while that graph's Shapes exists.
    const Dims *find(const std::string &name) const {
        auto at = shapes_.find(name);
        if (at != shapes_.end()) return &at->second;
        return outer_ ? outer_->find(name) : nullptr;
    }

private:
    const Shapes *outer_;
    std::unordered_map<std::string, Dims> shapes_;
};

// One node as a rule sees it.
class Node {
public:
    // Holds references and copies nothing. Walk builds one for the length of a single check, and a
    // rule must not keep it. `shapes` is null during the pass over the values and in function
    // bodies, and shape() then gives null for every input.
    Node(const onnx::NodeProto &proto, std::int64_t opset, const Scope &scope, const Shapes *shapes)
        : proto(proto), opset(opset), scope_(scope), shapes_(shapes) {}

    const onnx::NodeProto &proto;
    const std::int64_t opset;

    // ONNX leaves out an optional input by ending the list early or by giving an empty name, and
    // both count as absent. A Resize with inputs X, "", scales has input 2 but not input 1.
    bool has_input(int i) const { return i < proto.input_size() && !proto.input(i).empty(); }

    const onnx::AttributeProto *attribute(const std::string &name) const {
        for (const auto &a : proto.attribute())
            if (a.name() == name) return a.ref_attr_name().empty() ? &a : nullptr;  // a function's attribute: unknown here
        return nullptr;
    }

    // The opset alone decides, not what the node carries. At opset 13 a Split that still has a
    // `split` attribute but no second input therefore counts as giving no sizes.
    bool from_input(const Source &s) const { return s.input >= 0 && opset >= s.input_since; }

    // Whether the node gives the value at all (as a named input, or an attribute).
    bool gives(const Source &s) const { return from_input(s) ? has_input(s.input) : attribute(s.name) != nullptr; }

    // Null both for an input left out and for one that is computed. Rules that must tell these
    // apart, such as constant_input, ask has_input as well.
    const Tensor *constant_input(int i) const { return has_input(i) ? scope_.constant(proto.input(i)) : nullptr; }

    // The integers the node gives, when it gives them as an attribute or a constant input whose
    // values are at hand.
    std::optional<Ints> ints(const Source &s) const {
        // Nullopt stands for absent, computed or of another type alike, and most rules let the
        // node pass on it. Where a computed list is not acceptable, a constant_input rule has to
        // be added to the operator.
        if (from_input(s)) return constant_values<std::int64_t>(s);
        const onnx::AttributeProto *a = attribute(s.name);
        if (!a) return std::nullopt;
        // A single integer becomes a list of one, so that one rule such as within can serve both
        // group = 2 and strides = [2, 2].
        if (a->type() == onnx::AttributeProto::INT) return Ints{a->i()};
        if (a->type() == onnx::AttributeProto::INTS) return Ints(a->ints().begin(), a->ints().end());
        return std::nullopt;
    }

    // Only a FLOATS attribute or a FLOAT constant is read. Unlike ints(), it does not turn a
    // single number attribute into a list of one.
    std::optional<std::vector<float>> floats(const Source &s) const {
        if (from_input(s)) return constant_values<float>(s);
        const onnx::AttributeProto *a = attribute(s.name);
        if (!a || a->type() != onnx::AttributeProto::FLOATS) return std::nullopt;
        return std::vector<float>(a->floats().begin(), a->floats().end());
    }

    // Names the value by the place it is read from at this opset, so the message matches the
    // model: "attribute axes" for a Squeeze at opset 11, "input axes" at 13.
    std::string what(const Source &s) const {
        return std::string(from_input(s) ? "input " : "attribute ") + s.name;
    }

    std::optional<std::pair<const onnx::NodeProto *, int>> producer(int input) const {
        return has_input(input) ? scope_.producer(proto.input(input)) : std::nullopt;
    }

    // The inferred shape of an input, when its rank is known (the shape rules only).
    const Dims *shape(int input) const {
        return shapes_ && has_input(input) ? shapes_->find(proto.input(input)) : nullptr;
    }

    [[noreturn]] void refuse(const std::string &why) const { morvane::onnxmodel::refuse(proto, why); }

private:
    // A list the rules read must be at hand: one they could not read would reach OpenCV, which
    // reads the model from its file, unchecked.
    template <typename T>
    std::optional<std::vector<T>> constant_values(const Source &s) const {
        // A computed input, or one left out, is no error at this point; the caller sees it as not
        // given.
        const Tensor *t = constant_input(s.input);
        if (!t) return std::nullopt;
        auto [held, values] = values_of<T>(*t);
        if (held == Held::TooMany)
            refuse(what(s) + " holds more than " + std::to_string(kReadableElements) + " values; a list this node "
                   "takes holds a few for each axis");
        if (held == Held::OtherType) return std::nullopt;
        return values;
    }

    const Scope &scope_;
    const Shapes *shapes_;
};

using Rule = std::function<void(const Node &)>;
using Rules = std::map<std::string, std::vector<Rule>>;

// Appends to what an operator already has, so it may appear in several calls. Its rules run in the
// order they were added, and some depend on that: ConvTranspose first gets the rules shared with
// Conv, then its own.
void add_rules(Rules &table, std::initializer_list<const char *> ops, std::initializer_list<Rule> rules) {
    for (const char *op : ops) table[op].insert(table[op].end(), rules.begin(), rules.end());
}

// ---- rules on the values themselves ----

// Every value from `low` to OpenCV's int limit.
Rule within(Source s, std::int64_t low) {
    // A value that is absent or not at hand passes. Otherwise the first entry out of range refuses
    // the node, and the message shows the whole list: strides [2, 0] with a low of 1 gives
    // "attribute strides is [2, 0]; each entry must be at least 1".
    return [s, low](const Node &n) {
        const auto v = n.ints(s);
        if (!v) return;
        // Only shapes the wording. The attribute pointer cannot be null here: ints() found a
        // value, and not from an input.
        const bool one = !n.from_input(s) && n.attribute(s.name)->type() == onnx::AttributeProto::INT;
        const std::string is = n.what(s) + " is " + (one ? std::to_string(v->front()) : text(*v)) + "; " +
                               (one ? "it" : "each entry") + " must be ";
        for (const std::int64_t x : *v) {
            if (x < low) n.refuse(is + "at least " + std::to_string(low));
            if (x > kIntMax) n.refuse(is + "at most " + std::to_string(kIntMax) + ", which OpenCV DNN 4.6 reads as an int");
        }
    };
}

// The kernel of a convolution or pooling node, one size per spatial axis: its kernel_shape, or
// its weight's (input `weight`, -1 for none) sizes past the first two.
std::optional<Ints> kernel(const Node &n, int weight) {
    // A kernel_shape attribute is preferred and the weight is only consulted without one. A weight
    // of shape (64, 32, 3, 3) then gives the kernel [3, 3].
    if (auto k = n.ints({"kernel_shape"})) return k;
    if (weight < 0) return std::nullopt;
    Dims w;
    // The inferred shape exists only in the shape pass. In the value pass the dims of a constant
    // weight serve instead, and a computed weight leaves the kernel unknown.
    if (const Dims *shape = n.shape(weight)) w = *shape;
    else if (const Tensor *t = n.constant_input(weight)) w.assign(t->dims().begin(), t->dims().end());
    else return std::nullopt;
    // A weight of exactly two axes goes on and gives an empty kernel, which per_spatial_axis
    // refuses; with fewer the kernel is simply unknown.
    if (w.size() < 2) return std::nullopt;
    return Ints(w.begin() + 2, w.end());
}

// Lists that hold `per_axis` entries for each spatial axis.
Rule per_spatial_axis(std::vector<std::pair<const char *, std::size_t>> lists, int weight) {
    // The kernel sets the number of axes: with [3, 3], strides must hold 2 entries and pads, at
    // two per axis, 4. When the kernel is unknown no list can be judged, and all pass.
    return [lists, weight](const Node &n) {
        const auto k = kernel(n, weight);
        if (k && k->empty()) n.refuse("it works over no spatial axis; its kernel must have at least one");
        const std::optional<std::size_t> axes = k ? std::optional(k->size()) : std::nullopt;
        for (const auto &[name, per_axis] : lists) {
            const auto v = n.ints({name});
            if (!v || !axes || v->size() == *axes * per_axis) continue;
            n.refuse("attribute " + std::string(name) + " is " + text(*v) + "; it must hold " +
                     std::to_string(*axes * per_axis) + " entries, " + (per_axis == 1 ? "one" : "two") +
                     " for each of the " + std::to_string(*axes) + " spatial axes of its kernel");
        }
    };
}

// The dilated kernel's extent, (k - 1) * d + 1, must fit an int.
Rule dilated_kernel_fits_an_int(int weight) {
    // A kernel of 3 with dilation 2 spans (3 - 1) * 2 + 1 = 5 elements. Lists of different lengths
    // are left alone, because per_spatial_axis comes earlier in the operators' lists and has
    // refused them.
    return [weight](const Node &n) {
        const auto k = kernel(n, weight);
        const auto d = n.ints({"dilations"});
        if (!k || !d || k->size() != d->size()) return;
        // The product cannot overflow 64 bits: the kernel size is bounded in the condition itself,
        // and the rule on dilations runs before this one. Moving this rule ahead of it in
        // value_rules would lose that.
        for (std::size_t i = 0; i < k->size(); ++i)
            if ((*k)[i] >= 1 && (*k)[i] <= kIntMax && ((*k)[i] - 1) * (*d)[i] + 1 > kIntMax)  // d is within an int by now
                n.refuse("attribute dilations is " + text(*d) + " with a kernel of " + text(*k) +
                         "; the dilated kernel must span at most " + std::to_string(kIntMax) + " elements");
    };
}

// Strides and dilations count as 1 when not given, and the larger of the two is the bound. With
// strides [2, 2] and no dilations, output_padding [1, 1] passes and [2, 2] is refused; without
// strides only zeros pass. The loop stops at the shortest list, as lengths are the business of
// per_spatial_axis.
Rule output_padding_below_stride() {
    return [](const Node &n) {
        const auto p = n.ints({"output_padding"});
        if (!p) return;
        const Ints s = n.ints({"strides"}).value_or(Ints(p->size(), 1));
        const Ints d = n.ints({"dilations"}).value_or(Ints(p->size(), 1));
        for (std::size_t i = 0; i < p->size() && i < s.size() && i < d.size(); ++i)
            if ((*p)[i] >= std::max(s[i], d[i]))
                n.refuse("attribute output_padding is " + text(*p) + "; each entry must be less than the stride or "
                         "the dilation of its axis (strides " + text(s) + ", dilations " + text(d) + ")");
    };
}

// As many distinct values as there are places, each from 0 to size - 1, can only be a permutation,
// so range and repetition are all that is tested: [0, 2, 2] fails at its second 2. An empty perm
// passes. Whether the length suits the input is left to perm_length_is_rank.
Rule permutation() {
    return [](const Node &n) {
        const auto p = n.ints({"perm"});
        if (!p) return;
        std::set<std::int64_t> seen;
        for (const std::int64_t x : *p)
            if (x < 0 || x >= std::int64_t(p->size()) || !seen.insert(x).second)
                n.refuse("attribute perm is " + text(*p) + "; it must be a permutation of 0 to " +
                         std::to_string(std::int64_t(p->size()) - 1));
    };
}

// A list read from a constant input that ONNX's data propagation or OpenCV reads as a constant.
Rule constant_input(Source s, const std::string &reader) {
    // Applies only to an input that is present. One left out, and the attribute form of older
    // opsets, both pass.
    return [s, reader](const Node &n) {
        if (n.from_input(s) && n.has_input(s.input) && !n.constant_input(s.input))
            n.refuse(n.what(s) + " is computed; " + reader + " takes it only as a constant");
    };
}

Rule slice_lists() {
    return [](const Node &n) {
        // Up to opset 9 these are read as attributes, from 10 on as inputs 1 to 4. The lengths are
        // compared only between lists that are at hand.
        const Source starts{"starts", 1, 10}, ends{"ends", 2, 10}, axes{"axes", 3, 10}, steps{"steps", 4, 10};
        const auto b = n.ints(starts), e = n.ints(ends), a = n.ints(axes), s = n.ints(steps);
        if (b && e && b->size() != e->size())
            n.refuse(n.what(starts) + " is " + text(*b) + " and " + n.what(ends) + " is " + text(*e) +
                     "; they must hold one entry each for every axis sliced");
        // Axes and steps are optional, so a missing one is skipped. One that is given but empty is
        // refused, even where starts is empty too.
        for (const auto &[list, source] : {std::pair{&a, axes}, std::pair{&s, steps}}) {
            if (!*list) continue;
            if ((*list)->empty())
                n.refuse(n.what(source) + " is empty; it must hold one entry for every axis sliced");
            if (b && (*list)->size() != b->size())
                n.refuse(n.what(source) + " is " + text(**list) + " and " + n.what(starts) + " is " + text(*b) +
                         "; they must hold one entry each for every axis sliced");
        }
        // The range is symmetric, so -2^31 is refused although an int holds it. The negative of a
        // step that passes is thus an int as well.
        if (s)
            for (const std::int64_t x : *s)
                if (x == 0 || x > kIntMax || x < -kIntMax)
                    n.refuse(n.what(steps) + " is " + text(*s) + "; each entry must be nonzero and within ±" +
                             std::to_string(kIntMax) + ", which ONNX's data propagation reads as an int");
    };
}

// Unlike within, this sets no upper bound, so a split size or an entry of ConstantOfShape's shape
// may exceed kIntMax here.
Rule non_negative_values(Source s) {
    return [s](const Node &n) {
        const auto v = n.ints(s);
        if (!v) return;
        for (const std::int64_t x : *v)
            if (x < 0) n.refuse(n.what(s) + " is " + text(*v) + "; each entry must be at least 0");
    };
}

// As many sizes as outputs; a single size at least 1.
Rule split_sizes(Source s) {
    // For SplitToSequence a scalar is the length of every chunk, while a list gives the parts one
    // by one. A scalar 0 is therefore refused, but a 0 within a list passes. Negative sizes are
    // already gone, since non_negative_values comes first in both operators' lists.
    return [s](const Node &n) {
        const auto v = n.ints(s);
        if (!v) return;
        if (n.proto.op_type() == "Split" && std::int64_t(v->size()) != n.proto.output_size())
            n.refuse(n.what(s) + " is " + text(*v) + "; it must hold one size for each of the node's " +
                     std::to_string(n.proto.output_size()) + " outputs");
        if (n.proto.op_type() == "SplitToSequence") {
            const Tensor *t = n.constant_input(s.input);
            if (t && t->dims_size() == 0 && v->front() < 1)
                n.refuse(n.what(s) + " is " + std::to_string(v->front()) + "; a single size must be at least 1");
        }
    };
}

// Resize's and Upsample's scales or sizes: exactly one given, and each positive.
Rule resize_targets(Source scales, Source sizes, float lowest_scale, const char *lowest_text) {
    return [=](const Node &n) {
        // A constant input with no elements counts as not given, so an empty scales tensor beside
        // real sizes is accepted. A computed input counts as given, since its length is not known.
        const auto given = [&](const Source &s) {
            if (!n.gives(s)) return false;
            const Tensor *t = n.from_input(s) ? n.constant_input(s.input) : nullptr;
            return !(t && element_count(*t) == std::uint64_t(0));
        };
        // The name is tested first: a null one means that the operator has no sizes, and given()
        // must not be asked about it.
        const bool has_scales = given(scales), has_sizes = sizes.name && given(sizes);
        if (!has_scales && !has_sizes)
            n.refuse(std::string("it is given neither ") + (sizes.name ? "scales nor sizes" : "scales") +
                     "; it needs one of them, not empty");
        if (has_scales && has_sizes) n.refuse("it is given both scales and sizes; it takes only one of them");
        // A lowest scale of 0 is itself excluded, while one of 1 is included: Resize takes 0.5 but
        // not 0, and Upsample takes 1 but not 0.5. Infinities and NaN fail the finiteness test.
        if (const auto v = has_scales ? n.floats(scales) : std::nullopt)
            for (const float x : *v)
                if (!std::isfinite(x) || !(x >= lowest_scale) || (lowest_scale == 0 && x == 0))
                    n.refuse(n.what(scales) + " is " + text(*v) + "; each entry must be finite and " + lowest_text);
        if (const auto v = has_sizes ? n.ints(sizes) : std::nullopt)
            for (const std::int64_t x : *v)
                if (x < 1) n.refuse(n.what(sizes) + " is " + text(*v) + "; each entry must be at least 1");
    };
}

// An absent value passes. Dims do not matter, only their product: [1, 1] and no dims both hold one
// element, while [0] and [2] are refused. An uncountable tensor is refused as well, since an empty
// optional differs from 1.
Rule one_element_value() {
    return [](const Node &n) {
        const onnx::AttributeProto *a = n.attribute("value");
        if (!a || !a->has_t()) return;
        const auto count = element_count(a->t());
        if (count != std::uint64_t(1))
            n.refuse("attribute value holds " + (count ? std::to_string(*count) : std::string("no countable number of")) +
                     " elements; it must hold exactly one");
    };
}

// ONNX's shape inference reads the indices' second axis whenever it knows the data's shape, and
// reads past the end when the indices have fewer axes or no known shape. Given output_shape, it
// reads neither; given the two outputs of one MaxPool, both shapes are known or neither is.
Rule unpool_indices() {
    return [](const Node &n) {
        if (n.has_input(2)) return;
        // The lookup goes through the scopes, so a MaxPool in an enclosing graph is found too.
        // Comparing the node pointers is enough to tell that both inputs come from one and the
        // same node.
        const auto data = n.producer(0), indices = n.producer(1);
        const bool one_pool = data && indices && data->first == indices->first && data->second == 0 &&
                              indices->second == 1 && data->first->op_type() == "MaxPool";
        if (!one_pool)
            n.refuse("it takes no output_shape, and its data and indices are not the two outputs of one MaxPool "
                     "node; without output_shape they must be");
    };
}

// OpenCV DNN 4.6 reads a mode it does not know as one it does, or refuses it deep in a layer: a
// text attribute must name one of the modes its operator defines.
Rule one_of(const char *name, std::vector<std::string> modes) {
    // An absent attribute passes, leaving the operator's default. The comparison is exact, so
    // "Linear" is refused where "linear" is allowed.
    return [name, modes](const Node &n) {
        const onnx::AttributeProto *a = n.attribute(name);
        if (!a || std::find(modes.begin(), modes.end(), a->s()) != modes.end()) return;
        std::string listed;
        for (const auto &m : modes) listed += (listed.empty() ? "\"" : ", \"") + m + "\"";
        n.refuse("attribute " + std::string(name) + " is \"" + a->s() + "\"; it must be one of " + listed);
    };
}

// Maps an operator to its rules. The table is built at the first call, which C++ makes thread-safe
// for a local static, and is not freed. Within an operator's lists the order matters: ranges of
// single entries come before the rules that multiply or compare them.
const Rules &value_rules() {
    static const Rules *table = [] {
        auto *t = new Rules();
        const Rule positive_group = within({"group"}, 1);
        const Rule positive_strides = within({"strides"}, 1), positive_dilations = within({"dilations"}, 1);
        const Rule positive_kernel = within({"kernel_shape"}, 1), padding = within({"pads"}, 0);
        add_rules(*t, {"Conv", "ConvInteger", "ConvTranspose"},
                  {positive_group, positive_strides, positive_dilations, positive_kernel, padding,
                   per_spatial_axis({{"kernel_shape", 1}, {"strides", 1}, {"dilations", 1}, {"pads", 2}}, 1),
                   dilated_kernel_fits_an_int(1)});
        // QLinearConv takes its weight as input 3, after the data and the data's scale and zero
        // point, where the other convolutions have it as input 1.
        add_rules(*t, {"QLinearConv"},
                  {positive_group, positive_strides, positive_dilations, positive_kernel, padding,
                   per_spatial_axis({{"kernel_shape", 1}, {"strides", 1}, {"dilations", 1}, {"pads", 2}}, 3),
                   dilated_kernel_fits_an_int(3)});
        add_rules(*t, {"ConvTranspose"},
                  {within({"output_padding"}, 0), within({"output_shape"}, 1),
                   per_spatial_axis({{"output_padding", 1}, {"output_shape", 1}}, 1), output_padding_below_stride()});
        // Pooling has no weight, so -1 leaves kernel_shape as the only source of the kernel.
        add_rules(*t, {"MaxPool", "AveragePool", "LpPool"},
                  {positive_kernel, positive_strides, positive_dilations, padding,
                   per_spatial_axis({{"kernel_shape", 1}, {"strides", 1}, {"dilations", 1}, {"pads", 2}}, -1),
                   dilated_kernel_fits_an_int(-1)});
        add_rules(*t, {"MaxUnpool"},
                  {positive_kernel, positive_strides, padding,
                   per_spatial_axis({{"kernel_shape", 1}, {"strides", 1}, {"pads", 2}}, -1), unpool_indices()});
        add_rules(*t, {"DepthToSpace", "SpaceToDepth"}, {within({"blocksize"}, 1)});
        add_rules(*t, {"LRN"}, {within({"size"}, 1)});
        add_rules(*t, {"LSTM", "GRU", "RNN"}, {within({"hidden_size"}, 1)});
        add_rules(*t, {"GatherND"}, {within({"batch_dims"}, 0)});
        add_rules(*t, {"Transpose"}, {permutation()});
        add_rules(*t, {"Slice"}, {slice_lists(), constant_input({"steps", 4, 10}, "ONNX's data propagation")});
        add_rules(*t, {"Split"}, {non_negative_values({"split", 1, 13}), split_sizes({"split", 1, 13})});
        add_rules(*t, {"SplitToSequence"}, {non_negative_values({"split", 1, 0}), split_sizes({"split", 1, 0})});
        add_rules(*t, {"Resize"}, {[](const Node &n) {
                      // Resize took scales as its second input at opset 10, and roi, scales, sizes from 11 on.
                      if (n.opset >= 11) resize_targets({"scales", 2, 0}, {"sizes", 3, 0}, 0, "greater than 0")(n);
                      else resize_targets({"scales", 1, 0}, {nullptr}, 0, "greater than 0")(n);
                  }});
        add_rules(*t, {"Resize"}, {[](const Node &n) {
                      // These are built once and shared by all calls, since they do not depend on
                      // the node. The opset chooses among them below.
                      static const Rule modes10 = one_of("mode", {"nearest", "linear"});
                      static const Rule modes = one_of("mode", {"nearest", "linear", "cubic"});
                      static const Rule nearest = one_of("nearest_mode", {"round_prefer_floor", "round_prefer_ceil",
                                                                          "floor", "ceil"});
                      // Opset 13 dropped tf_half_pixel_for_nn.
                      static const Rule coordinates11 = one_of(
                          "coordinate_transformation_mode", {"half_pixel", "pytorch_half_pixel", "align_corners",
                                                             "asymmetric", "tf_half_pixel_for_nn", "tf_crop_and_resize"});
                      static const Rule coordinates13 = one_of(
                          "coordinate_transformation_mode",
                          {"half_pixel", "pytorch_half_pixel", "align_corners", "asymmetric", "tf_crop_and_resize"});
                      // Before opset 11 Resize had neither a nearest_mode nor a
                      // coordinate_transformation_mode, and no cubic mode, so only `mode` is
                      // checked, against the shorter list.
                      if (n.opset < 11) return modes10(n);
                      modes(n);
                      nearest(n);
                      (n.opset < 13 ? coordinates11 : coordinates13)(n);
                  }});
        add_rules(*t, {"Upsample"}, {resize_targets({"scales", 1, 9}, {nullptr}, 1, "at least 1"),
                                     one_of("mode", {"nearest", "linear"})});
        add_rules(*t, {"ConstantOfShape"}, {one_element_value(), non_negative_values({"shape", 0, 0})});
        add_rules(*t, {"CumSum"}, {constant_input({"axis", 1, 0}, "OpenCV DNN 4.6")});
        return t;
    }();
    return *table;
}

// ---- rules that need the shapes ONNX's inference gave ----

std::string rank_text(std::size_t rank) { return "its input of rank " + std::to_string(rank); }

// How far an axis may reach for an input of rank r: [-r, r - 1], Flatten's [-r, r], OneHot's
// [-r - 1, r], or Unsqueeze's over the rank it makes.
enum class Reach { Within, UpToRank, OneBeyond, OfOutput };

// Passes when the rank or the list is unknown. With `unique`, two entries naming one axis are
// refused, also when one counts from the end.
Rule axes_within_rank(Source s, Reach reach, bool unique) {
    return [=](const Node &n) {
        const Dims *shape = n.shape(0);
        const auto v = n.ints(s);
        if (!shape || !v) return;
        const std::int64_t r = std::int64_t(shape->size());
        // Unsqueeze's axes count in the result, which gains one axis per entry. For an input of
        // rank 2 and axes [0, 3] the result has rank 4, so entries may run from -4 to 3.
        const std::int64_t made = reach == Reach::OfOutput ? r + std::int64_t(v->size()) : r;
        const std::int64_t low = reach == Reach::OneBeyond ? -r - 1 : -made;
        // For rank 4 the ranges come out as [-4, 3] for Within, [-4, 4] for UpToRank and [-5, 4]
        // for OneBeyond.
        const std::int64_t high = reach == Reach::Within || reach == Reach::OfOutput ? made - 1 : r;
        const bool one = !n.from_input(s) && n.attribute(s.name)->type() == onnx::AttributeProto::INT;
        const std::string is = n.what(s) + " is " + (one ? std::to_string(v->front()) : text(*v)) + "; ";
        std::set<std::int64_t> seen;
        for (const std::int64_t x : *v) {
            if (x < low || x > high)
                n.refuse(is + (one ? "it" : "each entry") + " must be within [" + std::to_string(low) + ", " +
                         std::to_string(high) + "] for " + rank_text(shape->size()));
            // Entries are compared after the negative ones are turned into positive: at rank 4, 1
            // and -3 are the same axis. This must follow the range test, which ensures that adding
            // the rank gives a real axis.
            if (unique && !seen.insert(x < 0 ? x + made : x).second) n.refuse(is + "it must name each axis once");
        }
    };
}

// The input must have two axes (batch and channels) more than the kernel has.
Rule input_rank_matches_kernel(int weight) {
    // A kernel [3, 3] needs an input of rank 4, such as (N, C, H, W).
    return [weight](const Node &n) {
        const Dims *x = n.shape(0);
        const auto k = kernel(n, weight);
        if (x && k && x->size() != k->size() + 2)
            n.refuse("its kernel has " + std::to_string(k->size()) + " spatial axes, and " + rank_text(x->size()) +
                     " must have two more (batch and channels)");
        // Matters when the kernel comes from a kernel_shape attribute. If it was taken from the
        // weight's own shape, the two agree by construction.
        const Dims *w = weight >= 0 ? n.shape(weight) : nullptr;
        if (w && k && w->size() != k->size() + 2)
            n.refuse("its kernel has " + std::to_string(k->size()) + " spatial axes, and its weight of shape " + text(*w) +
                     " must have two more");
    };
}

// No axis of the weight empty, and group dividing the channels as the weight splits them: a
// convolution's weight is (M, C / group, ...), a transposed one's (C, M / group, ...).
Rule weight_matches_channels(int weight, bool transposed) {
    // Sizes that are not known are negative and let the check in question pass, so a partly known
    // shape is still judged by the sizes it has.
    return [=](const Node &n) {
        const Dims *w = n.shape(weight);
        if (!w || w->size() < 2) return;
        for (const std::int64_t d : *w)
            if (d == 0) n.refuse("its weight has shape " + text(*w) + "; none of its axes may be empty");
        const std::int64_t group = n.ints({"group"}).value_or(Ints{1}).front();
        if (group < 1) return;  // refused before ONNX's inference ran
        const std::string grouped = "attribute group is " + std::to_string(group) + " and its weight has shape " + text(*w);
        // A transposed weight needs no such test: its output channels are its second size times
        // group, and so a multiple of group.
        if (!transposed && (*w)[0] > 0 && (*w)[0] % group != 0)
            n.refuse(grouped + "; group must divide the weight's " + std::to_string((*w)[0]) + " output channels");
        const Dims *x = n.shape(0);
        // -1 marks the channel count as unknown, whether the input has no shape, fewer than two
        // axes, or an unknown second size.
        const std::int64_t c = x && x->size() >= 2 ? (*x)[1] : -1;
        if (c < 0) return;
        if (c % group != 0)
            n.refuse(grouped + "; group must divide the " + std::to_string(c) + " channels of its input");
        // A plain weight of shape (64, 8, 3, 3) with group 4 takes 8 * 4 = 32 input channels; a
        // transposed one names its input channels outright as its first size.
        const std::int64_t takes = transposed ? (*w)[0] : (*w)[1] * group;
        if ((transposed ? (*w)[0] : (*w)[1]) >= 0 && takes != c)
            n.refuse(grouped + "; such a weight takes " + std::to_string(takes) + " input channels, and its input has " +
                     std::to_string(c));
    };
}

// The dilated kernel must fit the padded input along every axis whose size is known.
Rule kernel_fits_padded_input(int weight) {
    return [weight](const Node &n) {
        const Dims *x = n.shape(0);
        const auto k = kernel(n, weight);
        if (!x || !k || x->size() != k->size() + 2) return;
        const onnx::AttributeProto *auto_pad = n.attribute("auto_pad");
        // With the SAME modes the padding is worked out from the input's size, so the pads
        // attribute says nothing about the fit.
        if (auto_pad && auto_pad->s() != "NOTSET" && auto_pad->s() != "VALID") return;  // pads follow the input
        const std::size_t axes = k->size();
        const Ints d = n.ints({"dilations"}).value_or(Ints(axes, 1));
        const Ints p = n.ints({"pads"}).value_or(Ints(2 * axes, 0));
        if (d.size() != axes || p.size() != 2 * axes) return;
        for (std::size_t i = 0; i < axes; ++i) {
            const std::int64_t extent = (*x)[i + 2];
            // ONNX lists pads as all the begins and then all the ends, so axis i has its two at i
            // and i + axes. With an extent of 4, a kernel of 3 and dilation 2, the span is 5:
            // without pads it is refused, with one on each side the input has 6 and it fits. The
            // product relies on the bounds that the value rules have set.
            const std::int64_t span = ((*k)[i] - 1) * d[i] + 1, padded = extent + p[i] + p[i + axes];
            if (extent >= 0 && span > padded)
                n.refuse("its dilated kernel spans " + std::to_string(span) + " elements along axis " +
                         std::to_string(i + 2) + ", where its padded input has " + std::to_string(padded) + "; it must fit");
        }
    };
}

// A list with `per_axis` entries for each axis of the node's first input.
template <typename T>
Rule length_is_rank(Source s, std::size_t per_axis) {
    // For an input of rank 4, Pad's two per axis make 8 entries and Resize's one makes 4. An empty
    // list passes, because Resize may carry an empty scales or sizes in place of the one it does
    // not use.
    return [=](const Node &n) {
        const Dims *x = n.shape(0);
        std::optional<std::vector<T>> v;
        if constexpr (std::is_floating_point_v<T>) v = n.floats(s);
        else v = n.ints(s);
        if (!x || !v || v->empty() || v->size() == per_axis * x->size()) return;
        n.refuse(n.what(s) + " is " + text(*v) + "; it must hold " + std::to_string(per_axis * x->size()) + " entries for " +
                 rank_text(x->size()));
    };
}

// permutation() judges the list by itself; this adds the input's rank. A perm of [1, 0] is a
// permutation, yet wrong for an input of rank 3.
Rule perm_length_is_rank() {
    return [](const Node &n) {
        const Dims *x = n.shape(0);
        const auto p = n.ints({"perm"});
        if (x && p && !p->empty() && p->size() != x->size())
            n.refuse("attribute perm is " + text(*p) + "; it must permute the " + std::to_string(x->size()) + " axes of " +
                     rank_text(x->size()));
    };
}

Rule squeezed_axes_are_ones(Source s) {
    return [=](const Node &n) {
        const Dims *x = n.shape(0);
        const auto v = n.ints(s);
        if (!x || !v) return;
        for (const std::int64_t a : *v) {
            const std::int64_t i = a < 0 ? a + std::int64_t(x->size()) : a;
            // An axis out of range is skipped here because axes_within_rank, listed before this
            // rule, refuses it. An unknown size is negative and passes.
            if (i >= 0 && i < std::int64_t(x->size()) && (*x)[std::size_t(i)] > 1)
                n.refuse(n.what(s) + " is " + text(*v) + "; axis " + std::to_string(a) + " of its input " + text(*x) +
                         " has size " + std::to_string((*x)[std::size_t(i)]) + ", and only axes of size 1 can go");
        }
    };
}

Rule split_sum_is_axis(Source s) {
    return [=](const Node &n) {
        const Dims *x = n.shape(0);
        const auto v = n.ints(s);
        if (!x || !v || x->empty()) return;
        const Tensor *t = n.from_input(s) ? n.constant_input(s.input) : nullptr;
        if (t && t->dims_size() == 0) return;  // one chunk size, not a list of parts
        std::int64_t axis = n.ints({"axis"}).value_or(Ints{0}).front();
        if (axis < 0) axis += std::int64_t(x->size());
        // Nothing can be compared when the axis is out of range, which the axis rule refuses, or
        // when its size is unknown.
        if (axis < 0 || axis >= std::int64_t(x->size()) || (*x)[std::size_t(axis)] < 0) return;
        std::int64_t sum = 0;
        for (const std::int64_t part : *v)
            if (__builtin_add_overflow(sum, part, &sum)) sum = -1;
        // For an axis of size 6, the sizes [2, 4] pass and [2, 3] are refused.
        if (sum != (*x)[std::size_t(axis)])
            n.refuse(n.what(s) + " is " + text(*v) + "; its sizes must add up to " + std::to_string((*x)[std::size_t(axis)]) +
                     ", the size of axis " + std::to_string(axis) + " of its input " + text(*x));
    };
}

Rule blocks_divide_input(bool depth_to_space) {
    return [=](const Node &n) {
        const Dims *x = n.shape(0);
        const auto b = n.ints({"blocksize"});
        // The bound on the block size also keeps k * k below within 64 bits.
        if (!x || !b || b->front() < 1 || b->front() > kIntMax) return;
        if (x->size() != 4) n.refuse(rank_text(x->size()) + " must have rank 4");
        const std::int64_t k = b->front();
        const auto divides = [&](std::size_t axis, std::int64_t by) {
            if ((*x)[axis] >= 0 && (*x)[axis] % by != 0)
                n.refuse("attribute blocksize is " + std::to_string(k) + "; axis " + std::to_string(axis) + " of its input " +
                         text(*x) + " must be a multiple of " + std::to_string(by));
        };
        // DepthToSpace moves channels into height and width, so the channels must divide by the
        // block's area: 12 channels at blocksize 2 become 3. SpaceToDepth goes the other way and
        // cuts height and width into blocks.
        if (depth_to_space) {
            divides(1, k * k);
        } else {
            divides(2, k);
            divides(3, k);
        }
    };
}

// Strictly below the lower rank: with data of rank 3 and indices of rank 2, batch_dims may be 0 or
// 1.
Rule batch_dims_below_ranks() {
    return [](const Node &n) {
        const Dims *data = n.shape(0), *indices = n.shape(1);
        const auto b = n.ints({"batch_dims"});
        if (!data || !indices || !b) return;
        const std::size_t lowest = std::min(data->size(), indices->size());
        if (b->front() >= std::int64_t(lowest))
            n.refuse("attribute batch_dims is " + std::to_string(b->front()) + "; it must be less than " +
                     std::to_string(lowest) + ", the lower rank of its data and indices");
    };
}

// OpenCV DNN 4.6 divides by the sizes of these inputs.
Rule no_empty_axis(std::vector<int> inputs) {
    // Only a size known to be 0 is refused. An unknown one, or an input without a shape, passes.
    return [inputs](const Node &n) {
        for (const int i : inputs)
            if (const Dims *s = n.shape(i))
                for (const std::int64_t d : *s)
                    if (d == 0)
                        n.refuse("its input " + std::to_string(i) + " has shape " + text(*s) +
                                 "; OpenCV DNN 4.6 divides by its sizes, and none may be 0");
    };
}

// Constants of enclosing graphs count too, as constant_input looks outwards through the scopes.
Rule not_two_constants() {
    return [](const Node &n) {
        if (n.proto.input_size() == 2 && n.constant_input(0) && n.constant_input(1))
            n.refuse("both its inputs are constants; OpenCV DNN 4.6 crashes folding a comparison of two constants");
    };
}

// OpenCV DNN 4.6's CumSum layer reads and writes past its blobs along any axis but the last, and
// takes an input of one axis as a column, whose one axis is then not its last (measured: sums
// wrong, heap corrupted). So it is handed CumSum along the last axis of two or more only.
Rule cumsum_along_the_last_axis() {
    return [](const Node &n) {
        const Source axis{"axis", 1, 0};
        const Dims *shape = n.shape(0);
        const auto v = n.ints(axis);
        // Unlike the other shape rules, this one refuses when something is unknown instead of
        // letting the node pass. The lines after it may therefore use the shape and the axis
        // without further tests.
        if (!shape || !v || v->size() != 1)
            n.refuse("its input's rank or its axis is not known; OpenCV DNN 4.6 sums CumSum rightly only along the last "
                     "axis of an input of two or more");
        const std::int64_t r = std::int64_t(shape->size()), a = v->front();
        // For rank 3 the axis may be 2 or -1, the two names of the last one.
        if (r < 2 || (a != r - 1 && a != -1))
            n.refuse(n.what(axis) + " is " + std::to_string(a) + " for " + rank_text(shape->size()) +
                     "; OpenCV DNN 4.6 sums CumSum rightly only along the last axis of an input of two or more, and "
                     "reads and writes past its tensors along any other");
    };
}

// OpenCV DNN 4.6 reads an index past the end of its axis as the last one.
Rule gather_indices_within_axis() {
    return [](const Node &n) {
        const Dims *data = n.shape(0);
        const Tensor *t = n.constant_input(1);
        if (!data || !t) return;
        const std::int64_t given = n.ints({"axis"}).value_or(Ints{0}).front(), r = std::int64_t(data->size());
        const std::int64_t axis = given < 0 ? given + r : given;
        if (axis < 0 || axis >= r || (*data)[std::size_t(axis)] < 0) return;  // the axis rule refuses it
        // OpenCV gathers one index at a time only; many are refused there, or folded by the preparation.
        const auto [held, indices] = values_of<std::int64_t>(*t);
        // Indices of another type, or more of them than kReadableElements, are not judged here.
        if (held != Held::Values) return;
        const std::int64_t size = (*data)[std::size_t(axis)];
        // Negative indices count from the end: an axis of size 5 takes -5 to 4.
        for (const std::int64_t i : indices)
            if (i < -size || i >= size)
                n.refuse("input indices holds " + (t->dims_size() == 0 ? std::to_string(i) : text(indices)) +
                         "; each index must be within [" + std::to_string(-size) + ", " + std::to_string(size - 1) +
                         "] for axis " + std::to_string(given) + " of its data of shape " + text(*data));
    };
}

Rule gemm_inner_sizes_agree() {
    return [](const Node &n) {
        const Dims *a = n.shape(0), *b = n.shape(1);
        if (!a || !b || a->size() != 2 || b->size() != 2) return;
        const bool ta = n.ints({"transA"}).value_or(Ints{0}).front() != 0;
        const bool tb = n.ints({"transB"}).value_or(Ints{0}).front() != 0;
        // The inner size is A's columns and B's rows, and a transposition swaps which axis holds
        // it. A of shape (2, 3) gives 3, or 2 with transA; B of shape (3, 4) gives 3, or 4 with
        // transB.
        const std::int64_t ka = (*a)[ta ? 0 : 1], kb = (*b)[tb ? 1 : 0];
        if (ka >= 0 && kb >= 0 && ka != kb)
            n.refuse("its inputs A of shape " + text(*a) + (ta ? " (transposed)" : "") + " and B of shape " + text(*b) +
                     (tb ? " (transposed)" : "") + " disagree on the inner size: A gives " + std::to_string(ka) +
                     ", B gives " + std::to_string(kb));
    };
}

// PRelu's slopes broadcast one way, to the input's shape; OpenCV DNN 4.6 applies slopes that do
// not as it finds them.
Rule slope_broadcasts_to_input() {
    return [](const Node &n) {
        const Dims *x = n.shape(0), *slope = n.shape(1);
        if (!x || !slope) return;
        bool fits = slope->size() <= x->size();
        // Axes are matched from the last backwards. For an input (1, 64, 8, 8) a slope (64, 1, 1)
        // fits, while a slope (64) meets the last axis of size 8 and does not. Unknown sizes pass.
        for (std::size_t i = 1; fits && i <= slope->size(); ++i) {
            const std::int64_t s = (*slope)[slope->size() - i], d = (*x)[x->size() - i];
            fits = s < 0 || d < 0 || s == 1 || s == d;
        }
        if (!fits)
            n.refuse("its slope of shape " + text(*slope) + " does not broadcast to its input of shape " + text(*x) +
                     ": counted from the last, each axis of the slope must have size 1 or the size of the input's, "
                     "and the slope no more axes than the input");
    };
}

// Built once like value_rules. An operator's range rule stands before those that skip an axis out
// of range, such as squeezed_axes_are_ones, which leave its refusal to that rule.
const Rules &shape_rules() {
    static const Rules *table = [] {
        auto *t = new Rules();
        const Rule axis = axes_within_rank({"axis"}, Reach::Within, false);
        add_rules(*t, {"Conv", "ConvInteger"},
                  {input_rank_matches_kernel(1), weight_matches_channels(1, false), kernel_fits_padded_input(1)});
        add_rules(*t, {"QLinearConv"},
                  {input_rank_matches_kernel(3), weight_matches_channels(3, false), kernel_fits_padded_input(3)});
        // A transposed convolution spreads its kernel out from each input element, so the kernel
        // need not fit inside the input and kernel_fits_padded_input is left out.
        add_rules(*t, {"ConvTranspose"}, {input_rank_matches_kernel(1), weight_matches_channels(1, true)});
        add_rules(*t, {"MaxPool", "AveragePool", "LpPool"}, {input_rank_matches_kernel(-1), kernel_fits_padded_input(-1)});
        add_rules(*t, {"MaxUnpool"}, {input_rank_matches_kernel(-1)});
        add_rules(*t, {"Concat", "Softmax", "LogSoftmax", "Hardmax", "ArgMax", "ArgMin", "Gather", "GatherElements",
                       "ScatterElements", "Scatter", "Split", "Compress", "TopK", "LpNormalization", "Unique",
                       "SplitToSequence", "QuantizeLinear", "DequantizeLinear"},
                  {axis});
        add_rules(*t, {"Flatten"}, {axes_within_rank({"axis"}, Reach::UpToRank, false)});
        add_rules(*t, {"OneHot"}, {axes_within_rank({"axis"}, Reach::OneBeyond, false)});
        add_rules(*t, {"CumSum"}, {axes_within_rank({"axis", 1, 0}, Reach::Within, false), cumsum_along_the_last_axis()});
        add_rules(*t, {"Squeeze"},
                  {axes_within_rank({"axes", 1, 13}, Reach::Within, true), squeezed_axes_are_ones({"axes", 1, 13})});
        add_rules(*t, {"Unsqueeze"}, {axes_within_rank({"axes", 1, 13}, Reach::OfOutput, true)});
        add_rules(*t, {"ReduceMean", "ReduceMax", "ReduceMin", "ReduceProd", "ReduceL1", "ReduceL2", "ReduceLogSum",
                       "ReduceLogSumExp", "ReduceSumSquare"},
                  {axes_within_rank({"axes"}, Reach::Within, true)});
        add_rules(*t, {"ReduceSum"}, {axes_within_rank({"axes", 1, 13}, Reach::Within, true)});
        add_rules(*t, {"Slice"}, {axes_within_rank({"axes", 3, 10}, Reach::Within, true)});
        add_rules(*t, {"Transpose"}, {perm_length_is_rank()});
        add_rules(*t, {"Split"}, {split_sum_is_axis({"split", 1, 13})});
        add_rules(*t, {"SplitToSequence"}, {split_sum_is_axis({"split", 1, 0})});
        add_rules(*t, {"Pad"}, {length_is_rank<std::int64_t>({"pads", 1, 11}, 2)});
        add_rules(*t, {"Upsample"}, {length_is_rank<float>({"scales", 1, 9}, 1)});
        // The inputs move with the opset as in value_rules: scales are input 1 before opset 11 and
        // input 2 from then on, when sizes join as input 3.
        add_rules(*t, {"Resize"}, {[](const Node &n) {
                      if (n.opset >= 11) {
                          length_is_rank<float>({"scales", 2, 0}, 1)(n);
                          length_is_rank<std::int64_t>({"sizes", 3, 0}, 1)(n);
                      } else {
                          length_is_rank<float>({"scales", 1, 0}, 1)(n);
                      }
                  }});
        add_rules(*t, {"DepthToSpace"}, {blocks_divide_input(true)});
        add_rules(*t, {"SpaceToDepth"}, {blocks_divide_input(false)});
        add_rules(*t, {"GatherND"}, {batch_dims_below_ranks()});
        add_rules(*t, {"Gemm"}, {no_empty_axis({0, 1}), gemm_inner_sizes_agree()});
        add_rules(*t, {"Gather"}, {gather_indices_within_axis()});
        add_rules(*t, {"PRelu"}, {slope_broadcasts_to_input()});
        add_rules(*t, {"Equal", "Greater", "Less"}, {not_two_constants()});
        return t;
    }();
    return *table;
}

// No tensor with a fully known inferred shape may be larger than OpenCV is handed.
void check_tensor_sizes(const onnx::GraphProto &g, const Scope &scope) {
    // Runs over the intermediate values and the outputs that carry a shape. A scalar counts one
    // element.
    for (const auto *infos : {&g.value_info(), &g.output()})
        for (const auto &v : *infos) {
            if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) continue;
            std::uint64_t elements = 1;
            bool known = true, overflow = false;
            for (const auto &d : v.type().tensor_type().shape().dim()) {
                // The loop goes on after an unknown size, but such a tensor is passed over below,
                // whatever its other sizes come to.
                if (!d.has_dim_value() || d.dim_value() < 0) {
                    known = false;
                    continue;
                }
                // Once set, the overflow flag stays set and stops further multiplying, so a
                // wrapped product is not taken for a small one.
                overflow = overflow || __builtin_mul_overflow(elements, std::uint64_t(d.dim_value()), &elements);
            }
            // Strings and unknown types at four bytes an element.
            const std::optional<ValueStore> store = value_store(v.type().tensor_type().elem_type());
            const std::uint64_t width = store && store->raw_size ? store->raw_size : 4;
            std::uint64_t bytes = 0;
            overflow = overflow || __builtin_mul_overflow(elements, width, &bytes);
            // The size is judged only when every dim is known. 2^28 elements of four bytes, for
            // example, make 2^30 bytes, which are then held against the limit.
            if (!known || (!overflow && bytes <= kLargestTensorBytes)) continue;
            const std::string size = overflow ? "more than 2^64 bytes" : std::to_string(bytes) + " bytes";
            const std::string why = "its output \"" + v.name() + "\" would hold " + size + "; OpenCV DNN 4.6 is handed no "
                                    "tensor of more than " + std::to_string(kLargestTensorBytes) + " bytes";
            // The node that makes the tensor is named when there is one. A name that no node gives
            // falls through to the message about an input.
            if (const auto p = scope.producer(v.name())) refuse(*p->first, why);
            unsupported("input \"" + v.name() + "\" would hold " + size + "; OpenCV DNN 4.6 is handed no tensor of more "
                        "than " + std::to_string(kLargestTensorBytes) + " bytes");
        }
}

// Walks every graph of the model (subgraphs and local functions included), handing each
// default-domain node to `check` with the constants and shapes around it.
class Walk {
public:
    // Without shapes no Shapes is built, the tensor sizes are not checked, and Node::shape gives
    // null, which suits a model that has not been through shape inference.
    Walk(bool with_shapes, std::function<void(const Node &)> check)
        : with_shapes_(with_shapes), check_(std::move(check)) {}

    void model(const onnx::ModelProto &m) {
        const std::int64_t opset = default_opset(m.opset_import(), 1);
        graph(m.graph(), opset, nullptr, nullptr);
        // A function body stands alone: it sees no constants or shapes of the main graph. Most
        // shape rules thus let its nodes pass, but cumsum_along_the_last_axis refuses what it
        // cannot determine, and so refuses a CumSum placed directly in a function body.
        for (const auto &f : m.functions()) {
            const Scope scope(f.node(), nullptr, nullptr);
            nodes(f.node(), default_opset(f.opset_import(), opset), scope, nullptr, nullptr);
        }
    }

private:
    // The scope and shapes are locals that the recursion into subgraphs points back to, so they
    // must live until nodes() returns.
    void graph(const onnx::GraphProto &g, std::int64_t opset, const Scope *outer, const Shapes *outer_shapes) {
        const Scope scope(g.node(), &g.initializer(), outer);
        std::optional<Shapes> shapes;
        if (with_shapes_) shapes.emplace(g, outer_shapes);
        nodes(g.node(), opset, scope, shapes ? &*shapes : nullptr, &g);
    }

    void nodes(const google::protobuf::RepeatedPtrField<onnx::NodeProto> &ns, std::int64_t opset, const Scope &scope,
               const Shapes *shapes, const onnx::GraphProto *g) {
        for (const auto &n : ns) {
            // Nodes of other domains are not checked themselves, but the subgraphs they carry are
            // walked all the same.
            if (default_domain(n.domain())) check_(Node(n, opset, scope, shapes));
            for (const auto &a : n.attribute()) {
                if (a.has_g()) graph(a.g(), opset, &scope, shapes);
                for (const auto &sub : a.graphs()) graph(sub, opset, &scope, shapes);
            }
        }
        // Comes after all the nodes, so a node that breaks a rule is reported before a tensor that
        // is too large. `g` is null for a function body, which has no value shapes to read.
        if (g && with_shapes_) check_tensor_sizes(*g, scope);
    }

    bool with_shapes_;
    std::function<void(const Node &)> check_;
};

// Only a function's nodes may refer to its attributes. ONNX's checker lets a node of the model's
// graph do so too, and both readers then take the value it carries, past every rule here.
void refuse_references_outside_functions(const onnx::GraphProto &g) {
    for (const auto &n : g.node())
        for (const auto &a : n.attribute()) {
            if (!a.ref_attr_name().empty())
                refuse(n, "attribute " + a.name() + " refers to attribute \"" + a.ref_attr_name() +
                              "\" of a function (ref_attr_name), but the node is in the main graph, not in a function "
                              "body; only the nodes of a function may refer to its attributes");
            // A subgraph of the main graph is still outside any function, so it is held to the
            // same rule at every depth. Function bodies are not reached from here.
            if (a.has_g()) refuse_references_outside_functions(a.g());
            for (const auto &sub : a.graphs()) refuse_references_outside_functions(sub);
        }
}

// An operator without an entry passes. The first rule that refuses ends the whole check, so later
// rules may build on what earlier ones established.
void apply(const Rules &table, const Node &n) {
    auto at = table.find(n.proto.op_type());
    if (at == table.end()) return;
    for (const Rule &rule : at->second) rule(n);
}

}  // namespace

// Needs no inferred shapes, so it can run before ONNX's inference reads the attributes. References
// are refused first, because Node::attribute reports them as absent and the rules would pass over
// them.
void check_attributes(const onnx::ModelProto &model) {
    refuse_references_outside_functions(model.graph());
    Walk(false, [](const Node &n) { apply(value_rules(), n); }).model(model);
}

// Expects a model with its inferred shapes filled in and already passed by check_attributes: the
// shape rules take over its bounds, for instance when they multiply kernel sizes by dilations.
// Tensors without a shape are mostly let through.
void check_attributes_against_shapes(const onnx::ModelProto &inferred) {
    Walk(true, [](const Node &n) { apply(shape_rules(), n); }).model(inferred);
}

}  // namespace morvane::onnxmodel
