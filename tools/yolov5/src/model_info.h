// What an exported detector file says about itself: input shape, stride and class names.
#pragma once

#include "morvane/onnxmodel/onnx_model.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace morvane::yolo {

struct ModelInfo {
    std::vector<std::int64_t> input_shape;  // (1, 3, H, W)
    int stride = 32;
    std::map<int, std::string> names;  // class id -> name
    int height() const { return static_cast<int>(input_shape.at(2)); }
    int width() const { return static_cast<int>(input_shape.at(3)); }
};

// Class names written either as JSON (a dict with string or integer keys, or a list) or as a
// Python literal such as "{0: 'KP', 1: 'RFID'}". Throws std::invalid_argument on anything else.
std::map<int, std::string> parse_names(const std::string &text);

// The JSON held in a TorchScript export's extra file "config.txt":
// {"shape": [1, 3, H, W], "stride": 32, "names": {...} or [...]}. Missing names are refused.
ModelInfo parse_torchscript_config(const std::string &json_text, const std::string &path);

// An ONNX model's metadata_props ("names", "stride") and the shape its first graph input is fed:
// the declared one, with open batch, height or width taken as 1 x 3 x 640 x 640.
ModelInfo onnx_model_info(const onnxmodel::OnnxModel &model, const std::string &path);

}  // namespace morvane::yolo
