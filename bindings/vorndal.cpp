// Python module `vorndal`.
#include "common/module_frame.h"
#include "feature_extractor_binding.h"

namespace py = pybind11;

MORVANE_MODULE(vorndal, m) {
    morvane::bindings::bind_feature_extractor(m);
}
