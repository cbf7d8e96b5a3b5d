// The road of a model file to OpenCV DNN 4.6: read once and checked by the package's own steps
// (wire walk, tensors, attributes), then handed over as it stands or rewritten into the form
// OpenCV reads.
#include "morvane/onnxmodel/onnx_model.h"

#include "morvane/onnxmodel/attribute_checks.h"
#include "morvane/onnxmodel/axis_normalisation.h"
#include "morvane/onnxmodel/constant_folding.h"
#include "morvane/onnxmodel/expand_rewrite.h"
#include "morvane/onnxmodel/ir_version.h"
#include "morvane/onnxmodel/opset_lowering.h"
#include "morvane/onnxmodel/steps.h"
#include "morvane/onnxmodel/tensor_checks.h"
#include "morvane/onnxmodel/wire_walk.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

namespace morvane::onnxmodel {

namespace {

namespace pbio = google::protobuf::io;

TensorDeclaration declaration(const onnx::ValueInfoProto &v) {
    TensorDeclaration t;
    t.name = v.name();
    if (!v.type().has_tensor_type()) return t;
    const auto &tensor = v.type().tensor_type();
    t.elem_type = tensor.elem_type();
    t.has_shape = tensor.has_shape();
    for (const auto &d : tensor.shape().dim()) {
        const bool fixed = d.has_dim_value() && d.dim_value() >= 0;
        t.dims.push_back(fixed ? d.dim_value() : -1);
        t.dim_names.push_back(fixed ? std::string() : d.dim_param());
    }
    return t;
}

std::set<std::string> initializer_names(const onnx::GraphProto &g) {
    std::set<std::string> names;
    for (const auto &t : g.initializer()) names.insert(t.name());
    for (const auto &s : g.sparse_initializer()) names.insert(s.values().name());
    return names;
}

// ---- shape pinning ----

bool has_open_axis(const onnx::ValueInfoProto &v) {
    if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return false;
    for (const auto &d : v.type().tensor_type().shape().dim())
        if (!d.has_dim_value() || d.dim_value() < 0) return true;
    return false;
}

// The shapes graph outputs were declared with, by name, where pinning cleared them.
using DeclaredShapes = std::map<std::string, onnx::TensorShapeProto>;

DeclaredShapes pin_inputs(onnx::GraphProto &g, const FeedShapes &feed) {
    const std::set<std::string> initializers = initializer_names(g);
    for (auto &input : *g.mutable_input()) {
        if (initializers.count(input.name()) || !input.type().has_tensor_type()) continue;
        auto *shape = input.mutable_type()->mutable_tensor_type()->mutable_shape();
        auto given = feed.find(input.name());
        for (int i = 0; i < shape->dim_size(); ++i) {
            auto *d = shape->mutable_dim(i);
            if (d->has_dim_value() && d->dim_value() >= 0) continue;
            if (given == feed.end() || int(given->second.size()) != shape->dim_size())
                unsupported("input \"" + input.name() + "\" has an open axis " + std::to_string(i) +
                            " and no shape to feed was given for it");
            d->set_dim_value(given->second[std::size_t(i)]);
        }
    }
    // Shapes the exporter wrote with open sizes are inferred again from the pinned ones.
    auto *infos = g.mutable_value_info();
    for (int i = infos->size() - 1; i >= 0; --i)
        if (has_open_axis(infos->Get(i))) infos->DeleteSubrange(i, 1);
    DeclaredShapes declared;
    for (auto &output : *g.mutable_output())
        if (has_open_axis(output)) {
            declared[output.name()] = output.type().tensor_type().shape();
            output.mutable_type()->mutable_tensor_type()->clear_shape();
        }
    return declared;
}

// An output whose shape inference cannot restore (ONNX 1.12 infers no Reshape of a computed shape)
// keeps the one the exporter declared: OpenCV and ONNX's checker need one.
void keep_declared_shapes(onnx::GraphProto &g, const DeclaredShapes &declared) {
    for (auto &output : *g.mutable_output()) {
        auto *tensor = output.mutable_type()->mutable_tensor_type();
        auto shape = declared.find(output.name());
        if (!tensor->has_shape() && shape != declared.end()) *tensor->mutable_shape() = shape->second;
    }
}

// OpenCV registers one layer per graph output name and refuses a name listed twice; shape
// inference, too, fills in only one of the repeats.
void merge_repeated_outputs(onnx::GraphProto &g) {
    std::set<std::string> seen;
    auto *outputs = g.mutable_output();
    for (int i = 0; i < outputs->size();) {
        if (seen.insert(outputs->Get(i).name()).second) ++i;
        else outputs->DeleteSubrange(i, 1);
    }
}

// ---- reading ----

[[noreturn]] void unreadable_bytes() { unreadable("the bytes are not an ONNX model (protobuf parse failed)"); }

// Reads a stream and keeps each byte read, so that what was walked can be handed on whole.
class KeepingInputStream : public pbio::ZeroCopyInputStream {
public:
    explicit KeepingInputStream(pbio::ZeroCopyInputStream &source) : source_(source) {}

    bool Next(const void **data, int *size) override {
        if (!source_.Next(data, size)) return false;
        kept_.append(static_cast<const char *>(*data), std::size_t(*size));
        return true;
    }
    void BackUp(int count) override {
        source_.BackUp(count);
        kept_.resize(kept_.size() - std::size_t(count));
    }
    bool Skip(int count) override {
        const void *data = nullptr;
        for (int size = 0; count > 0; count -= size) {
            if (!Next(&data, &size)) return false;
            if (size > count) {
                BackUp(size - count);
                size = count;
            }
        }
        return true;
    }
    std::int64_t ByteCount() const override { return std::int64_t(kept_.size()); }

    std::string take() { return std::move(kept_); }

private:
    pbio::ZeroCopyInputStream &source_;
    std::string kept_;
};

}  // namespace

OnnxModel OnnxModel::declared(std::shared_ptr<onnx::ModelProto> skeleton, std::shared_ptr<const ModelBytes> bytes,
                              const std::vector<TensorHoldings> *initializers) {
    onnx::ModelProto &proto = *skeleton;
    if (initializers) check_tensors(proto, *initializers);
    if (!proto.has_graph()) unreadable("the model holds no graph");
    OnnxModel m;
    const auto &g = proto.graph();
    const std::set<std::string> initializer_set = initializer_names(g);
    for (const auto &v : g.input())
        if (!initializer_set.count(v.name())) m.inputs_.push_back(declaration(v));
    for (const auto &v : g.output()) m.outputs_.push_back(declaration(v));
    if (m.inputs_.empty() || m.outputs_.empty()) unreadable("the model graph declares no inputs or no outputs");
    for (const auto &p : proto.metadata_props()) m.metadata_[p.key()] = p.value();
    // Of the default domain's imports OpenCV DNN 4.6 reads the highest, ONNX the last and the
    // attribute rules the first: all read one opset only where the imports agree.
    std::string versions;
    bool disagree = false;
    for (const auto &imp : proto.opset_import())
        if (default_domain(imp.domain())) {
            disagree = disagree || (!versions.empty() && imp.version() != m.opset_);
            versions += (versions.empty() ? "" : ", ") + std::to_string(imp.version());
            m.opset_ = imp.version();
        }
    if (disagree)
        unsupported("the model imports the default operator set more than once, as " + versions +
                    "; OpenCV DNN 4.6 reads the highest of them and ONNX the last, so it must be imported once");
    if (initializers) {
        read_as_newest_known_ir(proto);
        check_attributes(proto);
    }

    m.open_inputs_ = std::any_of(m.inputs_.begin(), m.inputs_.end(), [](const TensorDeclaration &t) {
        return std::count(t.dims.begin(), t.dims.end(), -1) > 0;
    });
    std::set<std::string> output_names;
    for (const auto &o : m.outputs_) output_names.insert(o.name);
    const bool clip_bounds_as_inputs =
        m.opset_ >= kClipBoundsAsInputsSince &&
        std::any_of(g.node().begin(), g.node().end(), takes_clip_bounds_as_inputs);
    m.reads_as_it_stands_ = !m.open_inputs_ && m.opset_ <= kNewestOpenCvOpset &&
                            output_names.size() == m.outputs_.size() && !clip_bounds_as_inputs &&
                            !has_expand(proto) && !has_misread_negative_axes(proto);
    m.computed_at_import_ = computed_at_import(proto);
    m.skeleton_ = std::move(skeleton);
    m.bytes_ = std::move(bytes);
    return m;
}

OnnxModel OnnxModel::of_checked(std::shared_ptr<onnx::ModelProto> skeleton, std::shared_ptr<const ModelBytes> bytes) {
    return declared(std::move(skeleton), std::move(bytes), nullptr);
}

// Bytes and files are walked alike, so that one model reads the same either way.
OnnxModel OnnxModel::parse(const void *data, std::size_t size) {
    if (size > std::size_t(INT_MAX)) unreadable_bytes();
    pbio::ArrayInputStream input(data, int(size));
    std::optional<ModelSkeleton> skeleton = read_skeleton(input, int(size));
    if (!skeleton) unreadable_bytes();
    // Checked before the copy is made: a refused model costs no memory file.
    OnnxModel m = declared(std::move(skeleton->proto), nullptr, &skeleton->initializers);
    m.bytes_ = ModelBytes::copy_of(static_cast<const char *>(data), size);
    return m;
}

OnnxModel OnnxModel::read_file(const std::string &path) {
    std::shared_ptr<const ModelBytes> file = ModelBytes::open_file(path);
    const auto read_failed = [&path](const pbio::FileInputStream &stream) {
        if (stream.GetErrno() != 0) throw std::system_error(stream.GetErrno(), std::generic_category(), path);
        unreadable_bytes();
    };
    // A pipe or a device can be read only once, and may never end: the walk reads it no further
    // than the model goes, and what it read is taken as bytes.
    if (!file->is_regular()) {
        std::string bytes;
        std::optional<ModelSkeleton> skeleton;
        {
            pbio::FileInputStream stream(file->fd());
            KeepingInputStream keeping(stream);
            skeleton = read_skeleton(keeping, -1);
            if (!skeleton || stream.GetErrno() != 0) read_failed(stream);
            bytes = keeping.take();
        }
        OnnxModel m = declared(std::move(skeleton->proto), nullptr, &skeleton->initializers);
        m.bytes_ = ModelBytes::copy_of(bytes.data(), bytes.size());
        return m;
    }
    if (file->size() > std::uint64_t(INT_MAX)) unreadable_bytes();
    std::optional<ModelSkeleton> skeleton;
    {
        pbio::FileInputStream stream(file->fd());
        skeleton = read_skeleton(stream, int(file->size()));
        if (!skeleton || stream.GetErrno() != 0) read_failed(stream);
    }
    return declared(std::move(skeleton->proto), std::move(file), &skeleton->initializers);
}

onnx::ModelProto OnnxModel::whole() const {
    onnx::ModelProto proto;
    if (bytes_->is_file()) {
        // A read position of its own: the descriptor's is shared with whoever else holds it.
        const int fd = ::open(bytes_->descriptor_path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) unreadable(std::string("the model file cannot be read again: ") + std::strerror(errno));
        pbio::FileInputStream stream(fd);
        stream.SetCloseOnDelete(true);
        if (!proto.ParseFromBoundedZeroCopyStream(&stream, int(bytes_->size()))) unreadable_bytes();
    } else {
        const ModelBytes::View view = bytes_->view();
        if (!proto.ParseFromArray(view.data, int(view.size))) unreadable_bytes();
    }
    return proto;
}

onnx::ModelProto OnnxModel::inferred_skeleton() const {
    onnx::ModelProto inferred = *skeleton_;
    try {
        onnx::shape_inference::InferShapes(inferred);
    } catch (const std::exception &e) {
        unsupported(std::string("ONNX's shape inference refuses the model: ") + e.what());
    }
    return inferred;
}

PreparedGraph OnnxModel::outputs_to_fetch() const {
    PreparedGraph out;
    for (const auto &o : outputs_) {
        auto at = std::find(out.output_names.begin(), out.output_names.end(), o.name);
        out.output_source.push_back(std::size_t(at - out.output_names.begin()));
        if (at == out.output_names.end()) out.output_names.push_back(o.name);
    }
    return out;
}

PreparedGraph OnnxModel::prepare_for_opencv(const FeedShapes &feed) const {
    PreparedGraph out = outputs_to_fetch();
    // A graph OpenCV reads as it stands goes to it as read: no copy of its weights, no inference.
    if (reads_as_it_stands_ && (!computed_at_import_ || opencv_computes_constants_rightly(inferred_skeleton()))) {
        out.as_it_stands = bytes_;
        return out;
    }

    const bool lower = opset_ > kNewestOpenCvOpset;
    // Parsed for each preparation and rewritten in place: its weights are held once, and only
    // while the graph is prepared.
    onnx::ModelProto model = whole();
    read_as_newest_known_ir(model);
    const DeclaredShapes declared = pin_inputs(*model.mutable_graph(), feed);
    merge_repeated_outputs(*model.mutable_graph());
    bool folded = false;
    const auto checked_out = [](const std::function<void()> &step) {
        try {
            step();
        } catch (const ModelError &) {
            throw;
        } catch (const std::exception &e) {
            unsupported(std::string("the model's graph does not check out after preparation: ") + e.what());
        }
    };
    // Shape nodes take the pinned shapes, so folding follows an inference.
    if (computed_at_import(model))
        checked_out([&] {
            onnx::shape_inference::InferShapes(model);
            folded = fold_constants(model);
        });
    if (lower) lower_to_opencv_opset(model, opset_);
    checked_out([&] {
        onnx::shape_inference::InferShapes(model);
        keep_declared_shapes(*model.mutable_graph(), declared);
        if (lower) onnx::checker::check_model(model);
    });
    // Lowering writes constant inputs into attributes, and folding makes constants of computed
    // inputs: they meet the same rules. The pinned shapes meet the rules that read shapes.
    if (lower || folded) check_attributes(model);
    check_attributes_against_shapes(model);
    expand_by_concatenation(model);
    write_axes_from_zero(model);
    if (opset_ >= kClipBoundsAsInputsSince) move_clip_bounds(model, opset_);
    model.SerializeToString(&out.bytes);
    return out;
}

FeedShapes default_feed(const std::vector<TensorDeclaration> &inputs,
                        const std::vector<std::int64_t> &image) {
    FeedShapes feed;
    for (const auto &t : inputs) {
        std::vector<std::int64_t> shape = t.dims;
        for (std::size_t i = 0; i < shape.size(); ++i)
            if (shape[i] < 0) shape[i] = shape.size() == image.size() ? image[i] : 1;
        feed[t.name] = shape;
    }
    return feed;
}

std::string onnx_type_name(int elem_type) {
    if (elem_type == 0 || !onnx::TensorProto_DataType_IsValid(elem_type)) return "tensor(undefined)";
    std::string name = onnx::TensorProto_DataType_Name(onnx::TensorProto_DataType(elem_type));
    for (auto &c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return "tensor(" + name + ")";
}

}  // namespace morvane::onnxmodel
