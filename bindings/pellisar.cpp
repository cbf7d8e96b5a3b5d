// Python module `pellisar`: foreground cut-outs with U2-Net segmentation sessions.
#include "common/module_frame.h"

namespace py = pybind11;

MORVANE_MODULE(pellisar, m) {
    m.def(
        "remove",
        [](py::object, py::object, py::object, py::object, py::object, py::object, py::object,
           py::object) -> py::object { PyErr_SetString(PyExc_NotImplementedError, "remove"); throw py::error_already_set(); },
        py::arg("data"), py::arg("alpha_matting") = false,
        py::arg("alpha_matting_foreground_threshold") = 240,
        py::arg("alpha_matting_background_threshold") = 10,
        py::arg("alpha_matting_erode_size") = 10, py::arg("session") = py::none(),
        py::arg("only_mask") = false, py::arg("post_process_mask") = false);
}
