// Python module `kestrune`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(kestrune, m) {}
