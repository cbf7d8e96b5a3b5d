// A minimal protobuf wire-format walk over ModelProto -> GraphProto -> ValueInfoProto.
#include "morvane/foreground/onnx_graph.h"

#include <set>

namespace morvane::foreground {

namespace {

// Field numbers of onnx.proto that this reader needs.
constexpr int kModelGraph = 7;
// Field numbers are scoped to their message: 1 is a name in a value info, an element type in a
// tensor type and a size in a dimension. Compare each constant only in the loop that walks its own
// message.
constexpr int kGraphInitializer = 5, kGraphInput = 11, kGraphOutput = 12, kGraphSparseInit = 15;
constexpr int kTensorName = 8;
// A sparse initializer carries its name on the nested values tensor, so the walk has to go one
// message deeper to find it.
constexpr int kSparseValues = 1;
constexpr int kValueInfoName = 1, kValueInfoType = 2;
constexpr int kTypeTensor = 1;
constexpr int kTensorTypeElem = 1, kTensorTypeShape = 2;
constexpr int kShapeDim = 1;
constexpr int kDimValue = 1, kDimParam = 2;

// A cursor over borrowed bytes from `p` up to `end`. Sub-readers point into the same buffer, which
// must outlive them; names are copied out as strings, so the finished declaration holds no
// pointers into it.
struct Reader {
    const std::uint8_t *p;
    const std::uint8_t *end;

    bool done() const { return p >= end; }

    // Joins seven payload bits per byte, lowest group first, until a byte has its top bit clear:
    // AC 02 gives 44 + (2 << 7) = 300. Ten bytes are the limit, since the shift stops at 63.
    std::uint64_t varint() {
        std::uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (p >= end) throw InvalidModelFile("truncated varint in model file");
            std::uint8_t b = *p++;
            v |= std::uint64_t(b & 0x7f) << shift;
            if ((b & 0x80) == 0) return v;
        }
        throw InvalidModelFile("overlong varint in model file");
    }

    // Reads one field header; returns false at the end of the message.
    bool next(int &field, int &wire) {
        if (done()) return false;
        // The low three bits are the wire type and the rest the field number: a key of 58 (0x3A)
        // is field 7, wire type 2, the header of a model's graph.
        std::uint64_t key = varint();
        field = int(key >> 3);
        wire = int(key & 7);
        if (field == 0) throw InvalidModelFile("field number 0 in model file");
        return true;
    }

    // Returns the payload as its own reader and moves this one past it at once, so the parent
    // stays on a field boundary however much of the child is read.
    Reader bytes() {
        std::uint64_t len = varint();
        // Compares the length with the bytes left, because forming `p + len` first could overflow
        // the pointer for a huge length.
        if (len > std::uint64_t(end - p)) throw InvalidModelFile("truncated field in model file");
        Reader sub{p, p + len};
        p += len;
        return sub;
    }

    std::string string() {
        Reader r = bytes();
        return std::string(reinterpret_cast<const char *>(r.p), std::size_t(r.end - r.p));
    }

    // Must follow `next` for a field that is not read, or the next header would be taken from
    // inside the payload. Group markers (wire types 3 and 4) end in the exception.
    void skip(int wire) {
        switch (wire) {
            case 0: varint(); break;
            case 1: advance(8); break;
            case 2: bytes(); break;
            case 5: advance(4); break;
            default: throw InvalidModelFile("unsupported wire type in model file");
        }
    }

    void advance(std::size_t n) {
        if (n > std::size_t(end - p)) throw InvalidModelFile("truncated field in model file");
        p += n;
    }
};

void expect_wire(int wire, int wanted) {
    if (wire != wanted) throw InvalidModelFile("unexpected wire type in model file");
}

// The reader is passed by value, so the caller's cursor does not move. Weight data is stepped
// over, not copied, and a tensor without a name yields an empty string.
std::string tensor_name(Reader r) {
    std::string name;
    int f, w;
    while (r.next(f, w)) {
        if (f == kTensorName && w == 2) name = r.string();
        else r.skip(w);
    }
    return name;
}

void read_shape(Reader r, TensorDeclaration &t) {
    // Set before any dimension is seen, so a scalar (a shape with no axes) stays distinct from a
    // tensor that declares no shape.
    t.has_shape = true;
    int f, w;
    while (r.next(f, w)) {
        if (f != kShapeDim || w != 2) {
            r.skip(w);
            continue;
        }
        Reader d = r.bytes();
        // Stays -1 unless a fixed size turns up: dimensions 1, "N" and an empty one give dims 1,
        // -1, -1 and names "", "N", "".
        std::int64_t value = -1;
        std::string param;
        int df, dw;
        while (d.next(df, dw)) {
            if (df == kDimValue && dw == 0) value = std::int64_t(d.varint());
            else if (df == kDimParam && dw == 2) param = d.string();
            else d.skip(dw);
        }
        t.dims.push_back(value);
        t.dim_names.push_back(value < 0 ? param : std::string());
    }
}

// Descends from value info to type to tensor type. A value of a non-tensor type keeps its name but
// leaves the element type 0 and the shape unset.
TensorDeclaration value_info(Reader r) {
    TensorDeclaration t;
    int f, w;
    while (r.next(f, w)) {
        if (f == kValueInfoName && w == 2) {
            t.name = r.string();
        } else if (f == kValueInfoType && w == 2) {
            Reader type = r.bytes();
            int tf, tw;
            while (type.next(tf, tw)) {
                if (tf != kTypeTensor || tw != 2) {
                    type.skip(tw);
                    continue;
                }
                Reader tensor = type.bytes();
                int ef, ew;
                while (tensor.next(ef, ew)) {
                    if (ef == kTensorTypeElem && ew == 0) t.elem_type = int(tensor.varint());
                    else if (ef == kTensorTypeShape && ew == 2) read_shape(tensor.bytes(), t);
                    else tensor.skip(ew);
                }
            }
        } else {
            r.skip(w);
        }
    }
    return t;
}

}  // namespace

GraphDeclaration read_graph_declaration(const std::uint8_t *data, std::size_t size) {
    Reader model{data, data + size};
    bool found_graph = false;
    // Held back until the whole model is read, because an initializer may be stored after the
    // input it belongs to.
    std::vector<TensorDeclaration> inputs;
    GraphDeclaration out;
    std::set<std::string> initializers;
    int f, w;
    while (model.next(f, w)) {
        if (f != kModelGraph) {
            model.skip(w);
            continue;
        }
        // A graph field of another wire type is an error here, whereas the nested loops skip
        // fields whose wire type does not match.
        expect_wire(w, 2);
        found_graph = true;
        Reader graph = model.bytes();
        int gf, gw;
        while (graph.next(gf, gw)) {
            if (gw != 2) {
                graph.skip(gw);
                continue;
            }
            // Taking the body up front moves `graph` past the field, so field numbers that match
            // no branch below need no skip.
            Reader body = graph.bytes();
            if (gf == kGraphInitializer) {
                initializers.insert(tensor_name(body));
            } else if (gf == kGraphSparseInit) {
                int sf, sw;
                while (body.next(sf, sw)) {
                    if (sf == kSparseValues && sw == 2) initializers.insert(tensor_name(body.bytes()));
                    else body.skip(sw);
                }
            } else if (gf == kGraphInput) {
                inputs.push_back(value_info(body));
            } else if (gf == kGraphOutput) {
                out.outputs.push_back(value_info(body));
            }
        }
    }
    if (!found_graph) throw InvalidModelFile("model file holds no graph");
    // Inputs "x" and "w" with an initializer "w" leave only "x", the one a caller has to feed.
    for (auto &t : inputs)
        if (!initializers.count(t.name)) out.inputs.push_back(std::move(t));
    // A returned declaration therefore has at least one input and one output.
    if (out.inputs.empty() || out.outputs.empty())
        throw InvalidModelFile("model graph declares no inputs or no outputs");
    return out;
}

std::string onnx_type_name(int elem_type) {
    // The position is the element type code, so the order must not change: 1 gives
    // "tensor(float)", 11 "tensor(double)", and 17 or a negative code falls through to
    // "tensor(unknown)".
    static const char *names[] = {"undefined", "float",  "uint8",     "int8",       "uint16",
                                  "int16",     "int32",  "int64",     "string",     "bool",
                                  "float16",   "double", "uint32",    "uint64",     "complex64",
                                  "complex128", "bfloat16"};
    if (elem_type >= 0 && elem_type < int(sizeof names / sizeof *names))
        return std::string("tensor(") + names[elem_type] + ")";
    return "tensor(unknown)";
}

}  // namespace morvane::foreground
