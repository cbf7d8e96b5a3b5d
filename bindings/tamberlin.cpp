// Python module `tamberlin`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(tamberlin, m) {}
