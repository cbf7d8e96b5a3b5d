// Python module `image`.
#include "common/module_frame.h"
#include "image_line_segments.h"

namespace py = pybind11;

MORVANE_MODULE(image, m) {
    morvane::bindings::bind_line_segment_detector(m);
    morvane::bindings::bind_blob_detector(m);
}
