// Python module `other`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(other, m) {}
