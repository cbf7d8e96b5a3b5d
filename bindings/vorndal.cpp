// Python module `vorndal`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(vorndal, m) {}
