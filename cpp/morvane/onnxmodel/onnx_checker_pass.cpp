// The checker pass: ONNX's checker, then its shape inference in strict mode with data propagation.
#include "morvane/onnxmodel/onnx_checker_pass.h"

#include "morvane/onnxmodel/attribute_checks.h"
#include "morvane/onnxmodel/steps.h"

#include <onnx/checker.h>
#include <onnx/shape_inference/implementation.h>

#include <cctype>

namespace morvane::onnxmodel {

namespace {

// ONNX's reasons on one line: its checker puts the node it names on a line of its own.
std::string one_line(const char *reason) {
    std::string line;
    for (const char *c = reason; *c; ++c) {
        const bool space = std::isspace(static_cast<unsigned char>(*c));
        if (!space) line += *c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    if (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

}  // namespace

void check_with_onnx(onnx::ModelProto &model, const StepEntered &entering) {
    if (entering) entering("ONNX's checker");
    try {
        onnx::checker::check_model(model);
    } catch (const std::exception &e) {
        unsupported("ONNX's checker refuses the model: " + one_line(e.what()));
    }
    if (entering) entering("ONNX's shape inference");
    try {
        const onnx::ShapeInferenceOptions strict(/*check_type=*/true, /*strict_mode=*/1, /*data_prop=*/true);
        onnx::shape_inference::InferShapes(model, onnx::OpSchemaRegistry::Instance(), strict);
    } catch (const std::exception &e) {
        unsupported("ONNX's shape inference refuses the model: " + one_line(e.what()));
    }
    check_attributes_against_shapes(model);
}

}  // namespace morvane::onnxmodel
