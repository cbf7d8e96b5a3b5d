// An ONNX model file as an exporter wrote it: what its graph declares, and the same graph in the
// form OpenCV DNN 4.6 reads (shapes pinned to the feed, opset lowered, constant inputs OpenCV
// reads as attributes moved there, shared outputs merged).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "morvane/onnxmodel/model_bytes.h"

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// The newest default-domain opset whose node forms OpenCV DNN 4.6's importer reads.
constexpr std::int64_t kNewestOpenCvOpset = 12;

class ModelError : public std::runtime_error {
public:
    // Unreadable: not an ONNX model at all; Unsupported: a model that cannot be put into a form
    // OpenCV reads.
    enum class Kind { Unreadable, Unsupported };
    ModelError(Kind kind, const std::string &what) : std::runtime_error(what), kind(kind) {}
    Kind kind;
};

struct TensorDeclaration {
    std::string name;
    int elem_type = 0;  // ONNX TensorProto.DataType; 1 is float32
    // One entry per axis: the fixed size, or -1 for a symbolic or unknown one.
    std::vector<std::int64_t> dims;
    std::vector<std::string> dim_names;  // symbolic name where dims[i] is -1, else empty
    bool has_shape = false;
};

// The graph handed to OpenCV, and which of its tensors serves each declared graph output.
struct PreparedGraph {
    std::shared_ptr<const ModelBytes> as_it_stands;  // the model's own bytes, which OpenCV reads
    std::string bytes;                      // else the rewritten graph, a serialized ModelProto
    std::vector<std::string> output_names;  // distinct tensors to fetch from the network
    std::vector<std::size_t> output_source; // declared output i is output_names[output_source[i]]
};

// Shapes the caller will feed, by input name.
using FeedShapes = std::map<std::string, std::vector<std::int64_t>>;

struct ModelSkeleton;
struct TensorHoldings;

class OnnxModel {
public:
    // The model in the bytes, checked by the package's own steps before any library reads it, in
    // this order: the bytes must be a ModelProto as protobuf's parser reads it, each of whose
    // tensors has an element type OpenCV DNN 4.6 reads as ONNX does and holds exactly the data
    // its dims need, and whose graph has inputs and outputs (else ModelError(Unreadable)); no
    // tensor may be kept in an external data file and every attribute must keep its operator's
    // rules (else ModelError(Unsupported), naming the tensor or node). ONNX's checker pass is
    // not run here: it belongs to the process that prepares the model (check_with_onnx over
    // skeleton()). The bytes are held in a sealed memory file; only the skeleton is parsed.
    static OnnxModel parse(const void *data, std::size_t size);

    // The model in the file at `path`, opened once, read and checked as parse reads bytes, and
    // held open: whoever prepares or reads the model later reads the file that was opened and
    // checked, whatever is at `path` by then. Anything but a regular file is read once, no
    // further than protobuf reads, and taken as bytes. Throws std::system_error with the failing
    // call's errno, or ModelError as parse does.
    static OnnxModel read_file(const std::string &path);

    // A model read and checked by another process, from the skeleton that process walked and
    // the bytes it held; nothing is checked again.
    static OnnxModel of_checked(std::shared_ptr<onnx::ModelProto> skeleton,
                                std::shared_ptr<const ModelBytes> bytes);

    const std::vector<TensorDeclaration> &inputs() const { return inputs_; }  // initializers left out
    const std::vector<TensorDeclaration> &outputs() const { return outputs_; }
    const std::map<std::string, std::string> &metadata() const { return metadata_; }
    std::int64_t opset() const { return opset_; }  // of the default domain; 0 when not imported

    // The model without the values of its large initializers (see ModelSkeleton), and its bytes.
    const onnx::ModelProto &skeleton() const { return *skeleton_; }
    const std::shared_ptr<const ModelBytes> &bytes() const { return bytes_; }
    // True when OpenCV may read the bytes as they stand: no open input axes, an opset OpenCV
    // reads, no output named twice, nothing to move into attributes or rewrite. Whether it does
    // depends, where OpenCV's importer computes nodes from constants, on the shapes ONNX infers.
    bool reads_as_it_stands() const { return reads_as_it_stands_; }
    // True when an input has an axis of open size, which takes its size from what is fed.
    bool has_open_inputs() const { return open_inputs_; }
    // The graph's outputs as a network is asked for them: each distinct tensor once, and which of
    // them serves each declared output (a PreparedGraph holding only those).
    PreparedGraph outputs_to_fetch() const;

    // The model for OpenCV DNN: every symbolic or unknown input dimension takes its size from
    // `feed` (an input with such dimensions must be in it), shapes are inferred through the
    // graph (an output they leave without one keeps its declared shape), what OpenCV's importer
    // would compute from constants is computed (constant_folding.h), a graph of a newer opset
    // than OpenCV reads is rewritten node by node into the newest one it reads, Expand becomes
    // Concat chains, negative axes OpenCV misreads are counted from the start, constant Clip
    // bounds become attributes, and graph outputs that name the same tensor are fetched once. A
    // model read as it stands is handed over as its bytes; any other is parsed whole from them,
    // in this process, for each preparation. The model itself is left as read. Runs ONNX's library over the graph.
    // Throws ModelError(Unsupported) naming the node that has no exact older form, whose bounds
    // are computed, or that the folding cannot compute.
    PreparedGraph prepare_for_opencv(const FeedShapes &feed) const;

private:
    // The declarations of the walked model; given what its initializers hold (as walked), after
    // every check of the package's.
    static OnnxModel declared(std::shared_ptr<onnx::ModelProto> skeleton, std::shared_ptr<const ModelBytes> bytes,
                              const std::vector<TensorHoldings> *initializers);
    // The whole model, parsed from bytes_.
    onnx::ModelProto whole() const;
    // The skeleton with the shapes ONNX's inference gives it.
    onnx::ModelProto inferred_skeleton() const;

    std::shared_ptr<onnx::ModelProto> skeleton_;
    std::shared_ptr<const ModelBytes> bytes_;
    bool reads_as_it_stands_ = false;
    bool open_inputs_ = false;
    bool computed_at_import_ = false;  // OpenCV's importer computes nodes from constants
    std::vector<TensorDeclaration> inputs_, outputs_;
    std::map<std::string, std::string> metadata_;
    std::int64_t opset_ = 0;
};

// What a session feeds an image input whose batch, height or width the file leaves open:
// `image` (N, C, H, W) for the open axes of a four-axis input, 1 for open axes of any other input;
// declared sizes are kept.
FeedShapes default_feed(const std::vector<TensorDeclaration> &inputs,
                        const std::vector<std::int64_t> &image);

// ONNX's name for an element type ("tensor(float)", ...).
std::string onnx_type_name(int elem_type);

}  // namespace morvane::onnxmodel
