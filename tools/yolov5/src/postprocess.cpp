// Letterbox, decoding and class-aware non-maximum suppression of single-stage detector rows.
#include "postprocess.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace morvane::yolo {

namespace {

// Python's round(): half to even.
int round_half_even(double v) { return static_cast<int>(std::nearbyint(v)); }

// Boxes of different classes are moved this far apart so one suppression pass keeps them apart.
constexpr float kClassOffset = 7680.f;
// Bounds the pairwise comparisons in greedy_nms, whose cost can grow with the square of the
// candidates.
constexpr size_t kMaxCandidates = 30000;

}  // namespace

// Example: 1280 x 720 into 640 x 640 has gain min(640/720, 640/1280) = 0.5, scales to 640 x 360
// and gets 140 rows of padding above and below.
cv::Mat letterbox(const cv::Mat &image, cv::Size target, Letterbox &placement) {
    if (image.type() != CV_8UC3) throw std::invalid_argument("letterbox takes 8-bit three-channel images");
    if (image.empty()) {
        // No scale fits an empty image: it goes to the resize, which refuses it in OpenCV's words.
        cv::Mat never;
        cv::resize(image, never, target);
    }
    // The smaller ratio is the one at which both sides fit.
    const double gain = std::min(static_cast<double>(target.height) / image.rows,
                                 static_cast<double>(target.width) / image.cols);
    const cv::Size scaled(round_half_even(image.cols * gain), round_half_even(image.rows * gain));
    const double dw = (target.width - scaled.width) / 2.0;
    const double dh = (target.height - scaled.height) / 2.0;
    cv::Mat resized = image;
    // An image that already has the right size is not copied; with no padding either, the result
    // shares the caller's pixels.
    if (scaled != image.size()) cv::resize(image, resized, scaled, 0, 0, cv::INTER_LINEAR);
    // The 0.1 decides where an odd pixel goes: a gap of 281 gives dh = 140.5, so top is
    // round(140.4) = 140 and bottom is round(140.6) = 141, which add up to 281 again.
    const int top = round_half_even(dh - 0.1), bottom = round_half_even(dh + 0.1);
    const int left = round_half_even(dw - 0.1), right = round_half_even(dw + 0.1);
    cv::Mat padded = resized;
    if (top || bottom || left || right)
        cv::copyMakeBorder(resized, padded, top, bottom, left, right, cv::BORDER_CONSTANT,
                           cv::Scalar(114, 114, 114));
    placement.gain = gain;
    // Computed from the unrounded scaled size, so it can differ from the border really drawn: a
    // 1000 x 333 image in 640 x 640 has pad_y = (640 - 213.12) / 2 = 213.44, while `top` is 213.
    placement.pad_x = (target.width - image.cols * placement.gain) / 2.0;
    placement.pad_y = (target.height - image.rows * placement.gain) / 2.0;
    placement.original = image.size();
    return padded;
}

std::vector<float> to_chw_unit(const cv::Mat &image) {
    // The loop below walks the pixels with one running index, which is right only when the rows
    // have no gaps.
    CV_Assert(image.type() == CV_8UC3 && image.isContinuous());
    const size_t plane = image.total();
    std::vector<float> out(plane * 3);
    const unsigned char *px = image.ptr<unsigned char>();
    // Turns interleaved pixels into one plane per channel: in a 2 x 2 image (plane = 4), channel 2
    // of pixel 1 goes from px[5] to out[9].
    for (size_t i = 0; i < plane; ++i)
        for (int c = 0; c < 3; ++c) out[c * plane + i] = static_cast<float>(px[i * 3 + c]) / 255.f;
    return out;
}

// Each box still standing is kept and strikes out later boxes that overlap it too much. The input
// must be sorted by falling score, since an earlier box wins. Positions come back in rising order.
std::vector<int> greedy_nms(const std::vector<cv::Vec4f> &boxes, float iou_threshold) {
    const size_t n = boxes.size();
    std::vector<float> areas(n);
    for (size_t i = 0; i < n; ++i) areas[i] = (boxes[i][2] - boxes[i][0]) * (boxes[i][3] - boxes[i][1]);
    std::vector<char> suppressed(n, 0);
    std::vector<int> keep;
    for (size_t i = 0; i < n; ++i) {
        // A struck-out box strikes out no others, so a chain of overlaps does not vanish behind
        // its first box.
        if (suppressed[i]) continue;
        keep.push_back(static_cast<int>(i));
        const cv::Vec4f &a = boxes[i];
        for (size_t j = i + 1; j < n; ++j) {
            if (suppressed[j]) continue;
            const cv::Vec4f &b = boxes[j];
            // Without the clamp to 0, boxes apart on both axes would have two negative extents
            // whose product looks like a real overlap.
            const float w = std::max(0.f, std::min(a[2], b[2]) - std::max(a[0], b[0]));
            const float h = std::max(0.f, std::min(a[3], b[3]) - std::max(a[1], b[1]));
            const float inter = w * h;
            // Boxes [0, 0, 10, 10] and [5, 0, 15, 10] share 50 of 150, an IoU of 0.33, and both
            // stay at a threshold of 0.45. Two boxes of zero area give 0/0, a NaN that fails the
            // comparison, so neither is dropped.
            const float iou = inter / (areas[i] + areas[j] - inter);
            if (iou > iou_threshold) suppressed[j] = 1;
        }
    }
    return keep;
}

std::vector<Detection> suppress(const float *rows, long count, int cols, const SuppressionSettings &settings) {
    const int classes = cols - 5;
    // Must precede the loop, which reads row[5] unconditionally.
    if (classes < 1) throw std::invalid_argument("the network output must be (1, N, 5 + classes) with a class");
    std::vector<Detection> candidates;
    for (long r = 0; r < count; ++r) {
        const float *row = rows + r * cols;
        const float objectness = row[4];
        // Written as a negated "greater than" so that a NaN objectness is skipped as well.
        if (!(objectness > settings.conf)) continue;
        int best_class = 0;
        float best = row[5] * objectness;
        // On a tie the lower class id stays, as only a strictly higher score replaces it.
        for (int c = 1; c < classes; ++c) {
            const float score = row[5 + c] * objectness;
            if (score > best) {
                best = score;
                best_class = c;
            }
        }
        // The product has to pass too: objectness 0.5 passes 0.25, but with a class score of 0.4
        // the result is 0.2 and the row is dropped.
        if (!(best > settings.conf)) continue;
        // Only the best class is compared with the filter; a row does not fall back to a listed
        // class that scored lower.
        if (!settings.classes.empty() &&
            std::find(settings.classes.begin(), settings.classes.end(), best_class) == settings.classes.end())
            continue;
        const float half_w = row[2] / 2.f, half_h = row[3] / 2.f;
        candidates.push_back({row[0] - half_w, row[1] - half_h, row[0] + half_w, row[1] + half_h, best, best_class});
    }
    // Stable, so equal scores keep the network's row order and results are repeatable. It must
    // come before the cut to kMaxCandidates, which then drops the lowest scores.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Detection &a, const Detection &b) { return a.score > b.score; });
    if (candidates.size() > kMaxCandidates) candidates.resize(kMaxCandidates);

    std::vector<cv::Vec4f> shifted(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) {
        // Class 2 moves by 15360 on both axes. With `agnostic` nothing moves, and boxes of
        // different classes can suppress each other.
        const float offset = settings.agnostic ? 0.f : static_cast<float>(candidates[i].cls) * kClassOffset;
        const Detection &d = candidates[i];
        shifted[i] = cv::Vec4f(d.x1 + offset, d.y1 + offset, d.x2 + offset, d.y2 + offset);
    }
    std::vector<int> keep = greedy_nms(shifted, settings.iou);
    // A negative `max_det` means no limit and 0 keeps nothing. The cut removes the lowest scores.
    if (settings.max_det >= 0 && keep.size() > static_cast<size_t>(settings.max_det)) keep.resize(settings.max_det);
    std::vector<Detection> kept;
    kept.reserve(keep.size());
    // The positions index `candidates` just as they do `shifted`, so the boxes returned are free
    // of the class offset.
    for (int i : keep) kept.push_back(candidates[i]);
    return kept;
}

// Undoes letterbox, padding first and then scale: with pad_y = 140 and gain 0.5, y = 320 becomes
// (320 - 140) / 0.5 = 360.
void scale_back(std::vector<Detection> &detections, const Letterbox &placement) {
    const float pad_x = static_cast<float>(placement.pad_x), pad_y = static_cast<float>(placement.pad_y);
    const float gain = static_cast<float>(placement.gain);
    const float w = static_cast<float>(placement.original.width), h = static_cast<float>(placement.original.height);
    // A box wholly outside the image is not removed; it shrinks to zero width or height on the
    // border.
    auto clip = [](float v, float hi) { return std::min(std::max(v, 0.f), hi); };
    for (Detection &d : detections) {
        d.x1 = clip((d.x1 - pad_x) / gain, w);
        d.x2 = clip((d.x2 - pad_x) / gain, w);
        d.y1 = clip((d.y1 - pad_y) / gain, h);
        d.y2 = clip((d.y2 - pad_y) / gain, h);
    }
}

}  // namespace morvane::yolo
