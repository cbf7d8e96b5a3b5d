// k-means with greedy k-means++ seeding and Lloyd iterations over 2-D points, seeded so that a
// tag's corners come out the same on every run.
#include "morvane/keypoints/kmeans.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace morvane::keypoints {

namespace {

// splitmix64: a small generator whose stream is the same on every platform.
class Random {
public:
    // Groups 2-D points around a fixed number of centres, repeatably for a given seed. Each
    // restart draws spread-out starting centres, then alternates between labelling points by
    // nearest centre and moving centres to the means of their points until little changes. The
    // restart with the smallest sum of squared distances wins. All restarts draw from one
    // generator, so the order and number of its calls are part of the result.
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, giving a value in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    std::uint64_t state_;
};

double sq_dist(const cv::Point2d &a, const cv::Point2d &b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

std::vector<cv::Point2d> seed_centres(const std::vector<cv::Point2d> &pts, int k, Random &rng) {
    const size_t n = pts.size();
    // The logarithm is cut to an integer: for k = 4 it is 1.386, so 3 candidates are tried per new
    // centre.
    const int local_trials = 2 + static_cast<int>(std::log(static_cast<double>(k)));
    std::vector<cv::Point2d> centres{pts[rng.below(n)]};
    std::vector<double> closest(n);
    for (size_t i = 0; i < n; ++i) closest[i] = sq_dist(pts[i], centres[0]);
    double potential = std::accumulate(closest.begin(), closest.end(), 0.0);
    std::vector<double> cumulative(n), trial(n), best_trial(n);
    while (static_cast<int>(centres.size()) < k) {
        std::partial_sum(closest.begin(), closest.end(), cumulative.begin());
        double best_potential = std::numeric_limits<double>::infinity();
        size_t best_index = 0;
        for (int t = 0; t < local_trials; ++t) {
            const double target = rng.uniform() * potential;
            // Picks a point with probability proportional to its squared distance from the nearest
            // centre. Distances 0, 1, 3 accumulate to 0, 1, 4, so a target of 2.5 selects index 2.
            size_t index = static_cast<size_t>(
                std::lower_bound(cumulative.begin(), cumulative.end(), target) - cumulative.begin());
            index = std::min(index, n - 1);
            double trial_potential = 0;
            for (size_t i = 0; i < n; ++i) {
                // Adding a candidate can only lower a point's distance, so the old minimum is
                // enough and earlier centres need no second look.
                trial[i] = std::min(closest[i], sq_dist(pts[i], pts[index]));
                trial_potential += trial[i];
            }
            if (trial_potential < best_potential) {
                best_potential = trial_potential;
                best_index = index;
                // Keeps the winner's distances for the next round; the swapped-out buffer is fully
                // overwritten by the next trial.
                best_trial.swap(trial);
            }
        }
        centres.push_back(pts[best_index]);
        closest = best_trial;
        potential = best_potential;
    }
    return centres;
}

std::vector<int> nearest(const std::vector<cv::Point2d> &pts, const std::vector<cv::Point2d> &centres) {
    std::vector<int> labels(pts.size());
    for (size_t i = 0; i < pts.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        for (size_t c = 0; c < centres.size(); ++c) {
            const double d = sq_dist(pts[i], centres[c]);
            // Strict comparison gives a tie to the lower centre index, which keeps labels
            // repeatable.
            if (d < best) {
                best = d;
                labels[i] = static_cast<int>(c);
            }
        }
    }
    return labels;
}

// Means of the partition; an empty cluster takes the point farthest from its own centre.
std::vector<cv::Point2d> partition_means(const std::vector<cv::Point2d> &pts, std::vector<int> &labels,
                                         const std::vector<cv::Point2d> &centres) {
    const size_t k = centres.size();
    std::vector<cv::Point2d> sums(k, cv::Point2d(0, 0));
    std::vector<size_t> counts(k, 0);
    for (size_t i = 0; i < pts.size(); ++i) {
        sums[labels[i]] += pts[i];
        ++counts[labels[i]];
    }
    for (size_t c = 0; c < k; ++c) {
        if (counts[c] != 0) continue;
        size_t far = 0;
        double far_d = -1;
        for (size_t i = 0; i < pts.size(); ++i) {
            // A cluster down to one point may not give it away, or it would become empty itself.
            if (counts[labels[i]] <= 1) continue;
            const double d = sq_dist(pts[i], centres[labels[i]]);
            if (d > far_d) {
                far_d = d;
                far = i;
            }
        }
        // No cluster can spare a point, so this one stays empty and keeps its old centre below.
        if (far_d < 0) continue;
        // The donor's count and sum must be corrected before the label changes, since the label is
        // what identifies the donor.
        --counts[labels[far]];
        sums[labels[far]] -= pts[far];
        labels[far] = static_cast<int>(c);
        sums[c] = pts[far];
        counts[c] = 1;
    }
    std::vector<cv::Point2d> means(k);
    for (size_t c = 0; c < k; ++c)
        means[c] = counts[c] ? sums[c] / static_cast<double>(counts[c]) : centres[c];
    return means;
}

}  // namespace

std::vector<cv::Point2d> kmeans_centres(const std::vector<cv::Point2d> &points, const KMeansOptions &options) {
    const int k = options.clusters;
    std::vector<cv::Point2d> distinct;
    // The distinct list serves only this small-input check; the clustering below uses all points,
    // so duplicates pull the means with their full weight.
    for (const cv::Point2d &p : points)
        if (std::find(distinct.begin(), distinct.end(), p) == distinct.end()) distinct.push_back(p);
    if (static_cast<int>(distinct.size()) <= k) {
        while (!distinct.empty() && static_cast<int>(distinct.size()) < k) distinct.push_back(distinct.front());
        return distinct;
    }

    const double n = static_cast<double>(points.size());
    cv::Point2d mean(0, 0);
    for (const cv::Point2d &p : points) mean += p;
    mean /= n;
    double var_x = 0, var_y = 0;
    for (const cv::Point2d &p : points) {
        var_x += (p.x - mean.x) * (p.x - mean.x);
        var_y += (p.y - mean.y) * (p.y - mean.y);
    }
    // Scaled to the spread of the points, so the stopping rule does not depend on their units:
    // variances 100 and 300 average 200, and 1e-4 of that is 0.02, compared with the summed
    // squared shift.
    const double tolerance = options.tolerance * (var_x / n + var_y / n) / 2.0;

    Random rng(options.seed);
    std::vector<cv::Point2d> best;
    double best_inertia = std::numeric_limits<double>::infinity();
    for (int run = 0; run < options.restarts; ++run) {
        std::vector<cv::Point2d> centres = seed_centres(points, k, rng);
        std::vector<int> labels = nearest(points, centres), previous;
        for (int it = 0; it < options.max_iterations; ++it) {
            std::vector<cv::Point2d> moved = partition_means(points, labels, centres);
            double shift = 0;
            for (int c = 0; c < k; ++c) shift += sq_dist(moved[c], centres[c]);
            centres.swap(moved);
            // Copied after partition_means, which may have relabelled a point to fill an empty
            // cluster.
            previous = labels;
            labels = nearest(points, centres);
            // Unchanged labels would yield the same means again, so further rounds are pointless.
            if (labels == previous || shift <= tolerance) break;
        }
        // The loop ends with labels newer than the centres, so the means are taken once more to
        // make the inertia fit the final partition.
        centres = partition_means(points, labels, centres);
        double inertia = 0;
        for (size_t i = 0; i < points.size(); ++i) inertia += sq_dist(points[i], centres[labels[i]]);
        // On equal inertia the earlier restart stays; with no restarts the result is empty.
        if (inertia < best_inertia) {
            best_inertia = inertia;
            best = centres;
        }
    }
    return best;
}

}  // namespace morvane::keypoints
