// The frame resize, the anomalous share and the verdict of an inspection.
#include "morvane/abnormality/verdict.h"

#include <opencv2/imgproc.hpp>

#include <limits>

namespace morvane::abnormality {

cv::Mat resize_to_frame(const cv::Mat &photograph) {
    cv::Mat frame;
    cv::resize(photograph, frame, cv::Size(kFrameSide, kFrameSide), 0, 0, cv::INTER_LINEAR);
    return frame;
}

double anomalous_share(const cv::Mat &score_map) {
    if (score_map.total() == 0) return std::numeric_limits<double>::quiet_NaN();  // 0 / 0
    cv::Mat flat = score_map.isContinuous() ? score_map : score_map.clone();
    // One channel and one row, as countNonZero takes single-channel input only; a map with gaps
    // between its rows was packed by the clone first.
    flat = flat.reshape(1, 1);
    cv::Mat positive;
    cv::compare(flat, 0, positive, cv::CMP_GT);
    // total() counts pixels, not channels: a 2 x 2 map of three channels with 3 positive elements
    // gives 3 / 12 = 0.25.
    return static_cast<double>(cv::countNonZero(positive)) /
           static_cast<double>(score_map.total() * score_map.channels());
}

Verdict decide(double max_share, std::size_t crop_count) {
    if (crop_count > 1) return {max_share > kAbnormalShare, true};
    // The share is ignored here, so the -1.0 that inspect passes without crops has no effect.
    return {true, false};
}

}  // namespace morvane::abnormality
