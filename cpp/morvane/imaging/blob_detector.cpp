// Circular blobs in an area range, over OpenCV's simple blob detector.
#include "morvane/imaging/blob_detector.h"

namespace morvane::imaging {

BlobDetector::BlobDetector(float min_area, float max_area) {
    cv::SimpleBlobDetector::Params params;
    params.filterByArea = true;
    params.minArea = min_area;
    params.maxArea = max_area;
    params.filterByCircularity = true;
    detector_ = cv::SimpleBlobDetector::create(params);
}

std::vector<cv::KeyPoint> BlobDetector::detect(const cv::Mat &image) const {
    std::vector<cv::KeyPoint> keypoints;
    detector_->detect(image, keypoints);
    return keypoints;
}

}  // namespace morvane::imaging
