// LineSegmentDetector and BlobDetector of the image module.
#include "image_line_segments.h"

namespace morvane::bindings {

void bind_line_segment_detector(pybind11::module_ &) {}
void bind_blob_detector(pybind11::module_ &) {}

}  // namespace morvane::bindings
