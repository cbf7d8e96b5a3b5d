// Reading and writing image files through OpenCV's codecs.
#pragma once

#include <opencv2/core.hpp>

#include <string>

namespace morvane::imaging {

enum class ReadMode { bgr, grey };

// The file as 8-bit BGR (grey files expanded, alpha dropped) or as 8-bit grey; an empty Mat when
// it cannot be read. A path that does not exist is not handed to the reader, which would print a
// warning for it.
cv::Mat load_image(const std::string &path, ReadMode mode = ReadMode::bgr);

// Writes `image` in the format of the path's extension. Returns false when the writer reports the
// file as not written (a missing folder, a read-only place); a writer that does not exist for the
// extension is OpenCV's error.
bool save_image(const std::string &path, const cv::Mat &image);

}  // namespace morvane::imaging
