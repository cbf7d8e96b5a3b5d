// Python module `kestrune`.
#include "common/module_frame.h"
#include "feature_extractor_binding.h"

namespace py = pybind11;

MORVANE_MODULE(kestrune, m) {
    morvane::bindings::bind_feature_extractor(m);
}
