// The wire walk: a model's bytes read field by field, as protobuf's parser reads them, copied into
// a skeleton of the model, with each tensor's element type held to what both readers make of it.
#include "morvane/onnxmodel/wire_walk.h"

#include "morvane/onnxmodel/steps.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include <climits>
#include <utility>

namespace morvane::onnxmodel {

namespace {

namespace pbio = google::protobuf::io;
using Wire = google::protobuf::internal::WireFormatLite;
using Tensor = onnx::TensorProto;

// Protobuf's parser refuses a tag or a length of more than five bytes, and a length this close to
// 2 GiB.
constexpr int kLongestTagBytes = 5;
constexpr int kLongestLengthBytes = 5;
constexpr int kParserSlopBytes = 16;

// A graph initializer's value field of more bytes than this is walked without its contents: the
// weights. The small ones, whose values shape inference and the attribute rules read (shapes,
// axes, pads, scales), stay whole. Kept small, the skeleton stays small: a larger one, once freed,
// raises malloc's mmap threshold, and OpenCV's import then grows the heap by its freed tensors
// (7 MB more at the peak for a 176 MB model whose skeleton kept the fields up to 64 KiB).
constexpr int kKeptWholeBytes = 4096;

enum class TagRead { Tag, End, Malformed };

// A tag as protobuf's parser reads it: five bytes at most, the bits past 32 dropped, and a field
// number other than 0. End where the input or the message being read ends.
TagRead read_tag(pbio::CodedInputStream &in, std::uint32_t &tag) {
    // Tags of one or two bytes (fields 1 to 2047), the usual ones, straight from the buffer.
    const void *data = nullptr;
    int buffered = 0;
    in.GetDirectBufferPointerInline(&data, &buffered);
    const auto *at = static_cast<const std::uint8_t *>(data);
    if (buffered >= 2 && (at[0] < 0x80 || at[1] < 0x80)) {
        const int bytes = at[0] < 0x80 ? 1 : 2;
        tag = bytes == 1 ? at[0] : (at[0] & 0x7fu) | std::uint32_t(at[1]) << 7;
        in.Skip(bytes);
        return Wire::GetTagFieldNumber(tag) == 0 ? TagRead::Malformed : TagRead::Tag;
    }
    std::uint8_t byte = 0;
    if (!in.ReadRaw(&byte, 1)) return TagRead::End;
    tag = byte & 0x7f;
    for (int i = 1; byte & 0x80; ++i) {
        if (i == kLongestTagBytes || !in.ReadRaw(&byte, 1)) return TagRead::Malformed;
        tag |= std::uint32_t(byte & 0x7f) << (7 * i);
    }
    return Wire::GetTagFieldNumber(tag) == 0 ? TagRead::Malformed : TagRead::Tag;
}

// A length read as protobuf's parser reads it, all of it (read 32 bits wide, 2^32 would be 0), and
// within what is left of the input.
bool read_length(pbio::CodedInputStream &in, int &size) {
    const int start = in.CurrentPosition();
    std::uint64_t value = 0;
    if (!in.ReadVarint64(&value) || in.CurrentPosition() - start > kLongestLengthBytes ||
        value > std::uint64_t(INT_MAX - kParserSlopBytes) || value > std::uint64_t(in.BytesUntilLimit()))
        return false;
    size = int(value);
    return true;
}

// Copies the field whose tag was just read to `out`, or with none only passes over it; a group,
// to the end-group tag of its own number. False when the input is malformed.
bool copy_field(pbio::CodedInputStream &in, std::uint32_t tag, pbio::CodedOutputStream *out) {
    if (out) out->WriteTag(tag);
    switch (Wire::GetTagWireType(tag)) {
        case Wire::WIRETYPE_VARINT: {
            std::uint64_t v = 0;
            if (!in.ReadVarint64(&v)) return false;
            if (out) out->WriteVarint64(v);
            return true;
        }
        case Wire::WIRETYPE_FIXED64:
        case Wire::WIRETYPE_FIXED32: {
            char raw[8];
            const int size = Wire::GetTagWireType(tag) == Wire::WIRETYPE_FIXED64 ? 8 : 4;
            if (!in.ReadRaw(raw, size)) return false;
            if (out) out->WriteRaw(raw, size);
            return true;
        }
        case Wire::WIRETYPE_LENGTH_DELIMITED: {
            int size = 0;
            if (!read_length(in, size)) return false;
            if (!out) return in.Skip(size);
            std::string value;
            if (!in.ReadString(&value, size)) return false;
            out->WriteVarint32(std::uint32_t(size));
            out->WriteString(value);
            return true;
        }
        case Wire::WIRETYPE_START_GROUP: {
            // Nested as deep as protobuf's parser lets messages and groups nest, and no deeper.
            if (!in.IncrementRecursionDepth()) return false;
            const std::uint32_t end = Wire::MakeTag(Wire::GetTagFieldNumber(tag), Wire::WIRETYPE_END_GROUP);
            for (std::uint32_t inner = 0;;) {
                if (read_tag(in, inner) != TagRead::Tag) return false;
                if (inner == end) break;
                if (!copy_field(in, inner, out)) return false;
            }
            in.DecrementRecursionDepth();
            if (out) out->WriteTag(end);
            return true;
        }
        default: return false;  // an end-group tag outside its group, or no wire type at all
    }
}

enum class Counted { Values, OtherField, Malformed };

// Counts the varints of a packed field's `size` bytes; false when one is malformed.
bool count_varints(pbio::CodedInputStream &in, int size, std::uint64_t &count) {
    const auto limit = in.PushLimit(size);
    for (std::uint64_t v = 0; in.BytesUntilLimit() > 0; ++count)
        if (!in.ReadVarint64(&v)) return false;
    in.PopLimit(limit);
    return true;
}

// Passes over a field that holds a graph initializer's values, adding what it holds to `held` as
// protobuf's parser reads it (of raw_data seen twice the last counts, typed fields, packed or not,
// add up), and copies it, unless it takes more than kKeptWholeBytes: then one element takes its
// place, so that the skeleton holds values where the model does: `element_bytes` of raw_data, an
// empty string, one float or double, one varint 0. OtherField for any other field, and for a
// values field in a wire type protobuf keeps as unknown.
Counted take_values(pbio::CodedInputStream &in, std::uint32_t tag, TensorHoldings &held, std::size_t element_bytes,
                    pbio::CodedOutputStream &out) {
    const int field = Wire::GetTagFieldNumber(tag);
    const auto wire = Wire::GetTagWireType(tag);
    std::uint64_t &count = held.values[std::size_t(field)];
    // A value of its own, not packed: one more, copied.
    const auto single = [&](Wire::WireType one) {
        if (wire != one) return Counted::OtherField;
        count += 1;
        return copy_field(in, tag, &out) ? Counted::Values : Counted::Malformed;
    };
    // The field's bytes, taken whole or left out, and what they hold by `held_by(bytes)`.
    int size = 0;
    const auto bytes = [&](std::size_t placeholder, const auto &held_by) {
        if (wire != Wire::WIRETYPE_LENGTH_DELIMITED) return Counted::OtherField;
        if (!read_length(in, size)) return Counted::Malformed;
        std::string kept;
        if (size > kKeptWholeBytes) {
            if (!held_by(size, nullptr)) return Counted::Malformed;
            kept.assign(placeholder, '\0');
        } else if (!in.ReadString(&kept, size) || !held_by(size, &kept)) {
            return Counted::Malformed;
        }
        out.WriteTag(tag);
        out.WriteVarint32(std::uint32_t(kept.size()));
        out.WriteString(kept);
        return Counted::Values;
    };
    // Packed values of `width` bytes each, or varints.
    const auto packed = [&](int width) {
        return bytes(width ? std::size_t(width) : 1, [&](int n, const std::string *kept) {
            if (width) {
                count += std::uint64_t(n / width);
                return n % width == 0 && (kept || in.Skip(n));
            }
            if (!kept) return count_varints(in, n, count);
            pbio::CodedInputStream values(reinterpret_cast<const std::uint8_t *>(kept->data()), n);
            return count_varints(values, n, count);
        });
    };
    switch (field) {
        case Tensor::kRawDataFieldNumber:
            return bytes(element_bytes, [&](int n, const std::string *kept) {
                held.raw_bytes = std::uint64_t(n);
                return kept || in.Skip(n);
            });
        case Tensor::kStringDataFieldNumber:
            return bytes(0, [&](int n, const std::string *kept) {
                count += 1;
                return kept || in.Skip(n);
            });
        case Tensor::kFloatDataFieldNumber: {
            const Counted one = single(Wire::WIRETYPE_FIXED32);
            return one == Counted::OtherField ? packed(4) : one;
        }
        case Tensor::kDoubleDataFieldNumber: {
            const Counted one = single(Wire::WIRETYPE_FIXED64);
            return one == Counted::OtherField ? packed(8) : one;
        }
        case Tensor::kInt32DataFieldNumber:
        case Tensor::kInt64DataFieldNumber:
        case Tensor::kUint64DataFieldNumber: {
            const Counted one = single(Wire::WIRETYPE_VARINT);
            return one == Counted::OtherField ? packed(0) : one;
        }
        default: return Counted::OtherField;
    }
}

// The messages on the way from the model to its tensors.
enum class Message { Model, Function, Graph, Node, Attribute, SparseTensor, Tensor };

// The kind of message a length-delimited field of `parent` holds, where it leads to tensors.
std::optional<Message> child_of(Message parent, int field) {
    switch (parent) {
        case Message::Model:
            if (field == onnx::ModelProto::kGraphFieldNumber) return Message::Graph;
            if (field == onnx::ModelProto::kFunctionsFieldNumber) return Message::Function;
            break;
        case Message::Function:
            if (field == onnx::FunctionProto::kNodeFieldNumber) return Message::Node;
            break;
        case Message::Graph:
            if (field == onnx::GraphProto::kNodeFieldNumber) return Message::Node;
            if (field == onnx::GraphProto::kInitializerFieldNumber) return Message::Tensor;
            if (field == onnx::GraphProto::kSparseInitializerFieldNumber) return Message::SparseTensor;
            break;
        case Message::Node:
            if (field == onnx::NodeProto::kAttributeFieldNumber) return Message::Attribute;
            break;
        case Message::Attribute:
            switch (field) {
                case onnx::AttributeProto::kTFieldNumber:
                case onnx::AttributeProto::kTensorsFieldNumber: return Message::Tensor;
                case onnx::AttributeProto::kGFieldNumber:
                case onnx::AttributeProto::kGraphsFieldNumber: return Message::Graph;
                case onnx::AttributeProto::kSparseTensorFieldNumber:
                case onnx::AttributeProto::kSparseTensorsFieldNumber: return Message::SparseTensor;
                default: break;
            }
            break;
        case Message::SparseTensor:
            if (field == onnx::SparseTensorProto::kValuesFieldNumber ||
                field == onnx::SparseTensorProto::kIndicesFieldNumber)
                return Message::Tensor;
            break;
        case Message::Tensor: break;
    }
    return std::nullopt;
}

// A message being walked, with what refusals name it by.
struct Frame {
    Message kind;
    int field = 0;                        // the field of the enclosing message that holds it
    std::string name, op_type;            // a node's, an attribute's or a tensor's, as read so far
    std::vector<std::int32_t> data_types; // a tensor's, each as both readers take the varint
    bool graph_initializer = false;       // one of the graph's initializers, whose values are counted
    TensorHoldings held;                  // what such an initializer holds
};

// Walks the model, rebuilding only what holds the graph's initializers (the model and its graph),
// since only those lose contents: any other message is checked as it is read and copied as it
// stands.
class Walker {
public:
    explicit Walker(pbio::CodedInputStream &in) : in_(&in) {}

    // The ModelProto, up to the end of the input.
    bool model(pbio::CodedOutputStream &out) {
        frames_.push_back({Message::Model});
        return fields(&out);
    }

    std::vector<TensorHoldings> initializers;

private:
    // The fields of the innermost message, up to its end: copied to `out`, or with none only
    // checked.
    bool fields(pbio::CodedOutputStream *out) {
        for (std::uint32_t tag = 0;;) {
            const TagRead read = read_tag(*in_, tag);
            if (read != TagRead::Tag) return read == TagRead::End;
            Frame &frame = frames_.back();
            const int field = Wire::GetTagFieldNumber(tag);
            const auto wire = Wire::GetTagWireType(tag);
            if (wire == Wire::WIRETYPE_LENGTH_DELIMITED) {
                if (const auto kind = child_of(frame.kind, field)) {
                    if (!message(out, tag, *kind)) return false;
                    continue;
                }
                if (std::string *text = name_field(frame, field)) {
                    if (!copy_text(tag, *text, out)) return false;
                    continue;
                }
            }
            if (frame.kind == Message::Tensor) {
                if (field == Tensor::kDataTypeFieldNumber && wire == Wire::WIRETYPE_VARINT) {
                    std::uint64_t v = 0;
                    if (!in_->ReadVarint64(&v)) return false;
                    // ONNX's int32 and OpenCV's enum both keep the low 32 bits.
                    frame.data_types.push_back(std::int32_t(std::uint32_t(v)));
                    if (out) {
                        out->WriteTag(tag);
                        out->WriteVarint64(v);
                    }
                    continue;
                }
                if (frame.graph_initializer) {  // always rebuilt, so `out` is there
                    const Counted counted = take_values(*in_, tag, frame.held, element_bytes(frame), *out);
                    if (counted == Counted::Malformed) return false;
                    if (counted == Counted::Values) continue;
                }
            }
            if (!copy_field(*in_, tag, out)) return false;
        }
    }

    // A message of `kind` in the field whose tag was just read.
    bool message(pbio::CodedOutputStream *out, std::uint32_t tag, Message kind) {
        int size = 0;
        if (!read_length(*in_, size) || !in_->IncrementRecursionDepth()) return false;
        const bool graph = kind == Message::Graph && frames_.size() == 1;
        const bool graph_initializer = kind == Message::Tensor && frames_.size() == 2 &&
                                       frames_.back().kind == Message::Graph;
        Frame frame{kind, Wire::GetTagFieldNumber(tag)};
        frame.graph_initializer = graph_initializer;
        frames_.push_back(std::move(frame));
        std::string copy;
        bool whole = false;
        if (graph || graph_initializer) {
            const auto limit = in_->PushLimit(size);
            {
                pbio::StringOutputStream sink(&copy);
                pbio::CodedOutputStream copy_out(&sink);
                whole = checked_to_its_end(&copy_out);
            }
            if (whole) in_->PopLimit(limit);
        } else if (out) {
            // Read whole, checked from memory, and copied as it stands.
            whole = in_->ReadString(&copy, size) && checked_in(copy);
        } else {
            const auto limit = in_->PushLimit(size);
            whole = checked_to_its_end(nullptr);
            if (whole) in_->PopLimit(limit);
        }
        if (graph_initializer) initializers.push_back(frames_.back().held);
        frames_.pop_back();
        if (!whole) return false;
        in_->DecrementRecursionDepth();
        if (out) {
            out->WriteTag(tag);
            out->WriteVarint32(std::uint32_t(copy.size()));
            out->WriteString(copy);
        }
        return true;
    }

    // The innermost message's fields, to the limit pushed for it: a message that ends before its
    // length does ended with the input.
    bool checked_to_its_end(pbio::CodedOutputStream *out) {
        if (!fields(out) || in_->BytesUntilLimit() != 0) return false;
        if (frames_.back().kind == Message::Tensor) end_tensor();
        return true;
    }

    // The innermost message, its bytes read into `bytes`, checked there, as deep as the input's
    // nesting has room for.
    bool checked_in(const std::string &bytes) {
        pbio::CodedInputStream nested(reinterpret_cast<const std::uint8_t *>(bytes.data()), int(bytes.size()));
        nested.SetRecursionLimit(in_->RecursionBudget());
        nested.PushLimit(int(bytes.size()));
        pbio::CodedInputStream *outer = std::exchange(in_, &nested);
        struct Restore {
            pbio::CodedInputStream *&in, *outer;
            ~Restore() { in = outer; }
        } restore{in_, outer};
        return checked_to_its_end(nullptr);
    }

    // OpenCV DNN 4.6 reads a tensor's data_type as its enum, which ends at COMPLEX128, and keeps
    // the last value it knows; ONNX reads an int32 and keeps the last value. A tensor's type must
    // be one both read alike, given once over.
    void end_tensor() const {
        const Frame &tensor = frames_.back();
        for (const std::int32_t type : tensor.data_types)
            if (!opencv_knows_element_type(type))
                unreadable(tensor_text() + " has data_type " + std::to_string(type) +
                           ", an element type OpenCV DNN 4.6 does not know (it knows types 0 to " +
                           std::to_string(onnx::TensorProto::COMPLEX128) +
                           "): OpenCV would read the tensor as another type than ONNX reads");
        for (const std::int32_t type : tensor.data_types)
            if (type != tensor.data_types.front()) {
                std::string given;
                for (const std::int32_t t : tensor.data_types) given += (given.empty() ? "" : ", ") + std::to_string(t);
                unreadable(tensor_text() + " gives its data_type more than once, as " + given +
                           "; a tensor has one element type");
            }
    }

    // One element of a tensor's type as far as read, in raw_data: a byte where it is not known yet.
    static std::size_t element_bytes(const Frame &tensor) {
        const std::optional<ValueStore> store =
            value_store(tensor.data_types.empty() ? 0 : tensor.data_types.back());
        return store && store->raw_size ? std::size_t(store->raw_size) : 1;
    }

    // The innermost tensor as refusals name it.
    std::string tensor_text() const {
        const std::size_t at = frames_.size() - 1;
        const Frame &tensor = frames_[at], &holder = frames_[at - 1];
        switch (holder.kind) {
            case Message::Graph: return "initializer \"" + tensor.name + "\"";
            case Message::Attribute: return attribute_text(at - 1);
            case Message::SparseTensor: {
                const std::string part =
                    tensor.field == onnx::SparseTensorProto::kValuesFieldNumber ? "the values" : "the indices";
                const Frame &outer = frames_[at - 2];
                return part + " \"" + tensor.name + "\" of " +
                       (outer.kind == Message::Graph ? std::string("a sparse initializer") : attribute_text(at - 2));
            }
            default: return "tensor \"" + tensor.name + "\"";
        }
    }

    std::string attribute_text(std::size_t at) const {
        const Frame &node = frames_[at - 1];
        return "attribute \"" + frames_[at].name + "\" of node \"" + node.name + "\" (" + node.op_type + ")";
    }

    static std::string *name_field(Frame &frame, int field) {
        switch (frame.kind) {
            case Message::Node:
                if (field == onnx::NodeProto::kNameFieldNumber) return &frame.name;
                if (field == onnx::NodeProto::kOpTypeFieldNumber) return &frame.op_type;
                break;
            case Message::Attribute:
                if (field == onnx::AttributeProto::kNameFieldNumber) return &frame.name;
                break;
            case Message::Tensor:
                if (field == Tensor::kNameFieldNumber) return &frame.name;
                break;
            default: break;
        }
        return nullptr;
    }

    // A text field kept, and copied to `out` if there is one: of one given twice, the last counts.
    bool copy_text(std::uint32_t tag, std::string &text, pbio::CodedOutputStream *out) {
        int size = 0;
        if (!read_length(*in_, size) || !in_->ReadString(&text, size)) return false;
        if (out) {
            out->WriteTag(tag);
            out->WriteVarint32(std::uint32_t(size));
            out->WriteString(text);
        }
        return true;
    }

    pbio::CodedInputStream *in_;
    std::vector<Frame> frames_;
};

}  // namespace

std::optional<ModelSkeleton> read_skeleton(pbio::ZeroCopyInputStream &input, int size) {
    std::string bytes;
    ModelSkeleton skeleton;
    {
        pbio::CodedInputStream in(&input);
        // A pass beyond the input's end fails instead of seeking there, and no read reserves more
        // than the input holds; an input of unknown size is read no further than protobuf reads.
        in.PushLimit(size < 0 ? INT_MAX : size);
        pbio::StringOutputStream sink(&bytes);
        pbio::CodedOutputStream out(&sink);
        Walker walker(in);
        if (!walker.model(out)) return std::nullopt;
        if (size < 0 ? in.CurrentPosition() == INT_MAX : in.CurrentPosition() != size) return std::nullopt;
        skeleton.initializers = std::move(walker.initializers);
    }
    skeleton.proto = std::make_shared<onnx::ModelProto>();
    if (!skeleton.proto->ParseFromString(bytes) ||
        std::size_t(skeleton.proto->graph().initializer_size()) != skeleton.initializers.size())
        return std::nullopt;
    return skeleton;
}

}  // namespace morvane::onnxmodel
