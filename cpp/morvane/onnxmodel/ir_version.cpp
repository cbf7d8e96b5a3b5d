// Reading a model of a later IR version as IR 8: every message walked for fields and element
// types that IR 8 does not have.
#include "morvane/onnxmodel/ir_version.h"

#include "morvane/onnxmodel/steps.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

namespace morvane::onnxmodel {

namespace {

namespace pb = google::protobuf;

// Walks the message tree depth first through protobuf reflection and refuses at the first thing
// the compiled schema does not cover; the stamp is lowered only after the whole walk has returned.
// Each step down hands on the name of the part it came from, so that a refusal can say where the
// field or type sits. The check rests on the generated classes being those of IR 8, which the
// assertion ties down.
static_assert(kNewestKnownIrVersion == onnx::IR_VERSION, "the IR version this ONNX knows");

// The part of the model a message is, as refusals name it.
std::string part(const pb::Message &m, const std::string &holder) {
    const std::string &type = m.GetDescriptor()->name();
    // A type or shape has no name of its own, so it passes on its holder's, and refusals below it
    // still speak of the declaration.
    if (type.rfind("TypeProto", 0) == 0 || type.rfind("TensorShapeProto", 0) == 0) return holder;
    if (const auto *n = dynamic_cast<const onnx::NodeProto *>(&m)) return node_text(*n);
    if (const auto *a = dynamic_cast<const onnx::AttributeProto *>(&m)) return "attribute \"" + a->name() + "\" of " + holder;
    if (const auto *t = dynamic_cast<const onnx::TensorProto *>(&m)) return "tensor \"" + t->name() + "\" of " + holder;
    if (const auto *v = dynamic_cast<const onnx::ValueInfoProto *>(&m)) return "the declaration of \"" + v->name() + "\"";
    if (const auto *f = dynamic_cast<const onnx::FunctionProto *>(&m)) return "function \"" + f->name() + "\"";
    if (dynamic_cast<const onnx::GraphProto *>(&m)) return holder == "the model" ? "the graph" : "a graph of " + holder;
    if (dynamic_cast<const onnx::ModelProto *>(&m)) return "the model";
    return "a " + m.GetDescriptor()->name() + " of " + holder;
}

class Walk {
public:
    explicit Walk(std::int64_t ir_version) : ir_version_(ir_version) {}

    void message(const pb::Message &m, const std::string &holder) {
        const std::string where = part(m, holder);
        const pb::Reflection *r = m.GetReflection();
        const pb::UnknownFieldSet &unknown = r->GetUnknownFields(m);
        if (!unknown.empty())
            refuse(where + " holds field " + std::to_string(unknown.field(0).number()) + ", which IR 8 does not have");
        // Takes `holder`, not `where`: the nested message's descriptor is called plainly Tensor,
        // so `where` would read "a Tensor of the declaration of ...".
        if (const auto *t = dynamic_cast<const onnx::TypeProto_Tensor *>(&m)) element_type(t->elem_type(), holder);
        if (const auto *t = dynamic_cast<const onnx::TypeProto_SparseTensor *>(&m)) element_type(t->elem_type(), holder);
        std::vector<const pb::FieldDescriptor *> fields;
        // Lists only fields that are set and that the schema knows; unknown ones do not appear
        // here, hence the separate test above.
        r->ListFields(m, &fields);
        for (const pb::FieldDescriptor *f : fields) {
            if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
            if (!f->is_repeated()) {
                message(r->GetMessage(m, f), where);
                continue;
            }
            for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) message(r->GetRepeatedMessage(m, f, i), where);
        }
    }

private:
    void element_type(std::int32_t type, const std::string &holder) const {
        // Type 17 fails the bound and -1 the enum test, while 0, undefined, is an enum value and
        // passes here.
        if (type > onnx::TensorProto::BFLOAT16 || !onnx::TensorProto_DataType_IsValid(type))
            refuse(holder + " declares element type " + std::to_string(type) + ", which IR 8 does not have");
    }

    [[noreturn]] void refuse(const std::string &what) const {
        unsupported("the model is of IR version " + std::to_string(ir_version_) + ", and " + what +
                    "; ONNX 1.12 knows IR versions up to 8, and reads a model of a later one as IR 8 only when it "
                    "holds nothing IR 8 lacks");
    }

    std::int64_t ir_version_;
};

}  // namespace

void read_as_newest_known_ir(onnx::ModelProto &model) {
    if (model.ir_version() <= kNewestKnownIrVersion) return;
    // The root needs no holder, as part() names it by its type. A refusal throws before the stamp
    // is touched.
    Walk(model.ir_version()).message(model, "");
    model.set_ir_version(kNewestKnownIrVersion);
}

}  // namespace morvane::onnxmodel
