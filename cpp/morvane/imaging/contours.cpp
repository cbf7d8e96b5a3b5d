// Contours and masks over OpenCV's closing, contour finder, contour filling and grey conversion.
#include "morvane/imaging/contours.h"

#include <opencv2/imgproc.hpp>

namespace morvane::imaging {

// Turns images into outlines and 0/1 masks, each function returning a new Mat and leaving its
// input as it was.
Contours find_contours(const cv::Mat &img) {
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(11, 11));
    cv::Mat morphed;
    cv::morphologyEx(img, morphed, cv::MORPH_CLOSE, kernel);
    Contours contours;
    cv::findContours(morphed, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    return contours;
}

cv::Mat mask_from_contours(cv::Size size, int channels, cv::InputArrayOfArrays contours) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC(channels));
    cv::drawContours(mask, contours, -1, cv::Scalar(1, 1, 1), cv::FILLED);
    cv::Mat grey;
    // The grey weights sum to 1, so a filled (1, 1, 1) pixel stays 1.
    cv::cvtColor(mask, grey, cv::COLOR_BGR2GRAY);
    return grey;
}

cv::Mat foreground_from_cutout(const cv::Mat &cutout) {
    cv::Mat grey;
    cv::cvtColor(cutout, grey, cv::COLOR_BGR2GRAY);
    cv::Mat mask;
    // Grey is rounded first, so very dark pixels also fall to background: BGR (4, 0, 0) gives
    // 0.456, hence 0, while (5, 0, 0) gives 0.57, hence 1.
    cv::threshold(grey, mask, 0, 1, cv::THRESH_BINARY);
    return mask;
}

cv::Mat stretch_mask(const cv::Mat &mask, cv::Size size) {
    cv::Mat stretched;
    cv::resize(mask, stretched, size);
    return stretched;
}

}  // namespace morvane::imaging
