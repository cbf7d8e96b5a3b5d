// The EfficientNet feature extractor and the embedding join, bound identically in vorndal and
// kestrune from one C++ implementation.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::bindings {

// Binds EfficientNetModified and embedding_concat into `m`.
void bind_feature_extractor(pybind11::module_ &m);

}  // namespace morvane::bindings
