// Circular blobs in an area range, over OpenCV's simple blob detector.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#include <vector>

namespace morvane::imaging {

// OpenCV's default blob settings with the area filter set to [min_area, max_area] and the
// circularity filter switched on at its default bounds. The bounds are passed on unchecked:
// OpenCV 4.6 simply finds nothing when the minimum exceeds the maximum.
class BlobDetector {
public:
    BlobDetector(float min_area, float max_area);

    // One key point per blob (centre and diameter); 8-bit images only, colour is made grey.
    std::vector<cv::KeyPoint> detect(const cv::Mat &image) const;

private:
    cv::Ptr<cv::SimpleBlobDetector> detector_;
};

}  // namespace morvane::imaging
