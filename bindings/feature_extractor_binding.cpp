// EfficientNetModified and embedding_concat for vorndal and kestrune.
#include "feature_extractor_binding.h"

namespace morvane::bindings {

void bind_feature_extractor(pybind11::module_ &) {}

}  // namespace morvane::bindings
