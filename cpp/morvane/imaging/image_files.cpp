// Image files over OpenCV's imread and imwrite.
#include "morvane/imaging/image_files.h"

#include <opencv2/imgcodecs.hpp>

#include <sys/stat.h>

namespace morvane::imaging {

// Moves images between disk and memory, reporting an unreadable or unwritten file through the
// return value.
cv::Mat load_image(const std::string &path, ReadMode mode) {
    struct stat info {};
    // Only existence is tested; a folder or an undecodable file still reaches imread.
    if (::stat(path.c_str(), &info) != 0) return cv::Mat();
    return cv::imread(path, mode == ReadMode::grey ? cv::IMREAD_GRAYSCALE : cv::IMREAD_COLOR);
}

bool save_image(const std::string &path, const cv::Mat &image) { return cv::imwrite(path, image); }

}  // namespace morvane::imaging
