// Models stamped with an IR version after 8, as tools built on onnx 1.14 and later and graph
// simplifiers write them: ONNX 1.12 knows IR 8 and no later one, so such a model is read as IR 8
// when it holds nothing IR 8 lacks.
#pragma once

#include <cstdint>

namespace onnx {
class ModelProto;
}

namespace morvane::onnxmodel {

// The newest IR version ONNX 1.12 knows, which its checker takes.
constexpr std::int64_t kNewestKnownIrVersion = 8;

// A model of a later IR version stamped kNewestKnownIrVersion, once every message it holds has
// been found to hold only fields IR 8 has and to declare only element types IR 8 has. Models of
// IR 8 and earlier are left as they are. Throws ModelError(Unsupported) naming the first part
// that holds something IR 8 lacks.
void read_as_newest_known_ir(onnx::ModelProto &model);

}  // namespace morvane::onnxmodel
