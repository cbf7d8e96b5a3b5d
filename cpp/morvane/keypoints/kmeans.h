// Deterministic k-means of a tag's marks (k-means++ seeding, Lloyd iterations, best of restarts).
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace morvane::keypoints {

struct KMeansOptions {
    int clusters = 4;
    int restarts = 10;
    int max_iterations = 300;
    double tolerance = 1e-4;  // relative to the mean per-coordinate variance of the points
    std::uint64_t seed = 0;
};

// `clusters` centres of the points, in no particular order. With fewer distinct points than
// clusters no centre is invented: the distinct points come back, the first one repeated to fill
// up, so that corner ordering refuses them.
std::vector<cv::Point2d> kmeans_centres(const std::vector<cv::Point2d> &points,
                                        const KMeansOptions &options = {});

}  // namespace morvane::keypoints
