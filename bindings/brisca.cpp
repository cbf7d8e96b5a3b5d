// Python module `brisca`.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(brisca, m) {}
