// Milliseconds per LSD detection on 640 x 480 grey images (ours, then OpenCV's validating
// detector on the same pixels), and the exchange text's share.
//
//   bench_lsd_detection [runs] image...
#include "morvane/lsd/line_segments.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Wall-clock milliseconds per call, taken over one series of timed calls.
struct Timing {
    double min_ms, median_ms;
};

// The first call is left untimed, so one-off start-up costs stay out of the samples. runs must be
// at least 1, because front() and the median index need a sample.
Timing time_runs(int runs, const std::function<void()> &fn) {
    fn();
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        fn();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With an even count this takes the upper middle sample: 4 runs give index 2, the third
    // smallest.
    return {ms.front(), ms[ms.size() / 2]};
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s runs image...\n", argv[0]);
        return 2;
    }
    // atoi turns text that is no number into 0, which is raised to the one run time_runs needs.
    const int runs = std::max(1, std::atoi(argv[1]));
    std::printf("%-20s %22s %9s %14s %22s %9s\n", "image", "ours min/median ms", "segments",
                "text ms", "OpenCV min/median ms", "segments");
    for (int a = 2; a < argc; ++a) {
        cv::Mat grey = cv::imread(argv[a], cv::IMREAD_GRAYSCALE);
        if (grey.empty()) {
            std::fprintf(stderr, "cannot read %s\n", argv[a]);
            continue;
        }
        cv::resize(grey, grey, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
        cv::Mat pixels;
        // Converted outside the timing; grey keeps the same values in 8 bits for OpenCV. The new
        // matrix has no row padding, which matters as detect gets only a pointer, rows and
        // columns.
        grey.convertTo(pixels, CV_64F);
        std::vector<morvane::lsd::Segment> segments;
        const Timing ours = time_runs(runs, [&] {
            segments = morvane::lsd::detect(pixels.ptr<double>(), 480, 640, {});
        });
        std::string text;
        const Timing writing = time_runs(runs, [&] { text = morvane::lsd::exchange_text(segments); });
        cv::Ptr<cv::LineSegmentDetector> opencv = cv::createLineSegmentDetector(cv::LSD_REFINE_ADV);
        std::vector<cv::Vec4f> lines;
        const Timing theirs = time_runs(runs, [&] { opencv->detect(grey, lines); });
        std::string name = argv[a];
        // Without a slash, npos + 1 wraps to 0 and the whole name is kept.
        name = name.substr(name.find_last_of('/') + 1);
        std::printf("%-20s %10.1f / %9.1f %9zu %14.2f %10.1f / %9.1f %9zu\n", name.c_str(), ours.min_ms,
                    ours.median_ms, segments.size(), writing.median_ms, theirs.min_ms, theirs.median_ms,
                    lines.size());
    }
    return 0;
}
