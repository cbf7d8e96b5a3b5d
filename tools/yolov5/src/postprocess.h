// The steps around the network: letterbox in, candidate decoding, per-class suppression, boxes out.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace morvane::yolo {

// Where the image went inside the network input.
struct Letterbox {
    double gain = 1.0;       // scale from the image to the network input
    double pad_x = 0.0;      // left padding, before rounding
    double pad_y = 0.0;      // top padding, before rounding
    cv::Size original;       // the image's own size
};

// The image (3 channels, uint8) scaled to fit `target` with its aspect kept, rounded half to
// even, and padded with 114 split as round(d - 0.1) / round(d + 0.1).
cv::Mat letterbox(const cv::Mat &image, cv::Size target, Letterbox &placement);

// float32 (1, 3, H, W) in 0..1, channels in the image's order.
std::vector<float> to_chw_unit(const cv::Mat &image);

struct Detection {
    float x1, y1, x2, y2;
    float score;
    int cls;
};

struct SuppressionSettings {
    float conf = 0.25f;
    float iou = 0.45f;
    int max_det = 1000;
    bool agnostic = false;
    std::vector<int> classes;  // empty: every class
};

// Rows [cx, cy, w, h, objectness, class scores...] of `cols` floats each -> kept detections,
// highest score first (the order in which suppression keeps them).
std::vector<Detection> suppress(const float *rows, long count, int cols, const SuppressionSettings &settings);

// Greedy suppression over xyxy boxes already ordered by falling score: IoU > threshold drops.
// Returns the positions kept. Arithmetic in float32, areas without +1.
std::vector<int> greedy_nms(const std::vector<cv::Vec4f> &boxes, float iou_threshold);

// Boxes from network-input pixels back to the image's pixels, clipped to the image.
void scale_back(std::vector<Detection> &detections, const Letterbox &placement);

}  // namespace morvane::yolo
