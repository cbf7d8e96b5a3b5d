// Python module `pellisar`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(pellisar, m) {}
