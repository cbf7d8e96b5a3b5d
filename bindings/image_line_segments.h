// The image module's two detector classes: LSD line segments (through our LSD library) and blobs.
#pragma once

#include <pybind11/pybind11.h>

namespace morvane::bindings {

void bind_line_segment_detector(pybind11::module_ &m);
void bind_blob_detector(pybind11::module_ &m);

}  // namespace morvane::bindings
