// Rotation over OpenCV's rotation matrix and affine warp.
#include "morvane/imaging/geometry.h"

#include <opencv2/imgproc.hpp>

namespace morvane::imaging {

cv::Mat rotate_image_around_center_with_theta(const cv::Mat &image, cv::Point2f center, double theta) {
    const cv::Mat matrix = cv::getRotationMatrix2D(center, theta, 1.0);
    cv::Mat rotated;
    cv::warpAffine(image, rotated, matrix, image.size());
    return rotated;
}

}  // namespace morvane::imaging
