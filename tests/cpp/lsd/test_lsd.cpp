// The LSD library on synthetic images of known geometry, its NFA, its boundary and its threads.
#include "morvane/lsd/line_segments.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the line segment detector through its C++ interface and through the C function declared
// here, which writes its result to a text file. Pictures with known edges pin down position,
// length and angle, while noise and a fine grating bound false detections and work. The number of
// false alarms is checked against a directly summed binomial tail. The C function is then tested
// for its text format, its refusals, the kinds of file it will write to, and calls from several
// threads. Its callers create the output file beforehand.
extern "C" int lsdGet(const double *img, int rows, int cols, const char *out_path, double scale,
                      double sigma_scale, double ang_th, double quant, double eps, double density_th,
                      int n_bins, double max_grad);

namespace lsd = morvane::lsd;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Converting to double also creates a fresh matrix without gaps between its rows, so one pointer
// to the first pixel covers the whole image. The segments are returned by value and do not depend
// on that matrix.
std::vector<lsd::Segment> detect(const cv::Mat &grey, const lsd::Parameters &params = {}) {
    cv::Mat pixels;
    grey.convertTo(pixels, CV_64F);
    return lsd::detect(pixels.ptr<double>(), static_cast<size_t>(pixels.rows),
                       static_cast<size_t>(pixels.cols), params);
}

cv::Mat square_image() {
    cv::Mat img(200, 200, CV_8UC1, cv::Scalar(200));
    img(cv::Rect(50, 50, 100, 100)).setTo(40);
    return img;
}

double length(const lsd::Segment &s) { return std::hypot(s.x2 - s.x1, s.y2 - s.y1); }

// Orientation of the segment's line in [0, 180) degrees.
double line_angle_deg(const lsd::Segment &s) {
    // atan2 depends on which end comes first, and the loops below remove that: a segment at -150
    // degrees becomes 30, and exactly 180 becomes 0.
    double a = std::atan2(s.y2 - s.y1, s.x2 - s.x1) * 180.0 / kPi;
    while (a < 0) a += 180.0;
    while (a >= 180.0) a -= 180.0;
    return a;
}

// The same seed gives the same picture within one build. How the distribution maps the generator's
// numbers to levels is left to the standard library, so tests on this noise should use bounds or
// compare runs with each other instead of expecting exact segments.
cv::Mat noise_image(unsigned seed, int side = 256) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> level(0, 255);
    cv::Mat img(side, side, CV_8UC1);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) img.at<uchar>(y, x) = static_cast<uchar>(level(rng));
    return img;
}

std::string temp_path(const std::string &name) { return testing::TempDir() + name; }

// A file that cannot be opened also gives an empty string, so an empty result alone does not prove
// that the file exists.
std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Detect, SquareGivesItsFourEdges) {
    const auto segments = detect(square_image());
    ASSERT_EQ(segments.size(), 4u);
    // Each edge lies on the pixel boundary between x = 49 and 50 (or 149 and 150) in pixel-index
    // coordinates, i.e. at 49.5 / 149.5, and spans the side.
    struct Edge { bool vertical; double at; };
    const Edge edges[] = {{true, 49.5}, {true, 149.5}, {false, 49.5}, {false, 149.5}};
    for (const Edge &e : edges) {
        int found = 0;
        for (const auto &s : segments) {
            // Only the coordinate across the edge is compared with its position: x for a vertical
            // edge, y for a horizontal one. Both ends must be close, so a slanted segment that
            // merely crosses the edge does not count.
            const double across1 = e.vertical ? s.x1 : s.y1, across2 = e.vertical ? s.x2 : s.y2;
            if (std::fabs(across1 - e.at) < 1.0 && std::fabs(across2 - e.at) < 1.0) {
                ++found;
                EXPECT_NEAR(length(s), 100.0, 4.0);
                EXPECT_GE(s.width, 1.0);
                // 0.125 is 22.5 / 180, with 22.5 the angle that the lsdGet calls below pass.
                EXPECT_DOUBLE_EQ(s.precision, 0.125);
                // log_nfa is minus the base-10 logarithm of the expected number of false alarms,
                // so above 0 means fewer than one.
                EXPECT_GT(s.log_nfa, 0.0);
            }
        }
        // Exactly one segment per edge: a broken or doubled edge fails here.
        EXPECT_EQ(found, 1) << (e.vertical ? "x = " : "y = ") << e.at;
    }
}

TEST(Detect, StepEdgeAtThirtyDegreesGivesOneLongSegment) {
    cv::Mat img(200, 300, CV_8UC1, cv::Scalar(50));
    const double t = 30.0 * kPi / 180.0;
    // d runs along the edge and n at a right angle to it, towards the side that is filled.
    const cv::Point2d c(150, 100), d(std::cos(t), std::sin(t)), n(-std::sin(t), std::cos(t));
    // 400 pixels each way reach past the border of a 300 by 200 picture, so the edge through the
    // centre is the only one visible.
    std::vector<cv::Point> half = {c - 400 * d, c + 400 * d, c + 400 * d + 400 * n, c - 400 * d + 400 * n};
    cv::fillPoly(img, std::vector<std::vector<cv::Point>>{half}, cv::Scalar(200), cv::LINE_8);
    const auto segments = detect(img);
    ASSERT_GE(segments.size(), 1u);
    const lsd::Segment *longest = &segments[0];
    for (const auto &s : segments) if (length(s) > length(*longest)) longest = &s;
    EXPECT_NEAR(line_angle_deg(*longest), 30.0, 1.0);
    // The edge crosses the full width, 300 / cos 30 = 346 pixels. The bound allows for losses at
    // the border but not for an edge split into halves of 173.
    EXPECT_GT(length(*longest), 250.0);
}

TEST(Detect, TransposedImageSwapsTheCoordinates) {
    cv::Mat img(120, 300, CV_8UC1, cv::Scalar(30));
    img.rowRange(60, 120).setTo(220);
    const auto wide = detect(img);
    // Rows become columns, so x and y of each end trade places.
    const auto tall = detect(img.t());
    ASSERT_EQ(wide.size(), 1u);
    ASSERT_EQ(tall.size(), 1u);
    EXPECT_NEAR(wide[0].y1, 59.5, 1.0);
    EXPECT_NEAR(wide[0].y2, 59.5, 1.0);
    EXPECT_GT(std::fabs(wide[0].x2 - wide[0].x1), 290.0);
    // A transpose mirrors the level-line orientation, so the ends come out in the other order.
    const double direct = std::hypot(tall[0].x1 - wide[0].y1, tall[0].y1 - wide[0].x1) +
                          std::hypot(tall[0].x2 - wide[0].y2, tall[0].y2 - wide[0].x2);
    const double swapped = std::hypot(tall[0].x1 - wide[0].y2, tall[0].y1 - wide[0].x2) +
                           std::hypot(tall[0].x2 - wide[0].y1, tall[0].y2 - wide[0].x1);
    // Each sum adds the displacement of both ends under one pairing, and the better pairing must
    // stay within half a pixel in total.
    EXPECT_LT(std::min(direct, swapped), 0.5);
    EXPECT_NEAR(tall[0].width, wide[0].width, 1e-9);
}

TEST(Detect, UniformNoiseGivesAboutOneFalseDetectionPerImageAtMost) {
    // The a-contrario guarantee: at eps 0 the expected number of false detections is below 1.
    const int images = 12;
    const double eps_values[] = {0.0, 1.0, 10.0};
    std::vector<size_t> totals(std::size(eps_values), 0);
    for (int i = 0; i < images; ++i) {
        // Each picture is used for the three eps values, so the totals differ only through the
        // threshold.
        const cv::Mat img = noise_image(static_cast<unsigned>(i) + 1);
        for (size_t e = 0; e < std::size(eps_values); ++e) {
            lsd::Parameters params;
            params.eps = eps_values[e];
            totals[e] += detect(img, params).size();
        }
    }
    EXPECT_LE(static_cast<double>(totals[0]) / images, 1.0);
    // A higher eps asks for stronger evidence, so the totals may stay level or fall, but not rise.
    for (size_t e = 1; e < totals.size(); ++e) EXPECT_LE(totals[e], totals[e - 1]);
}

TEST(Detect, UniformAndTinyImagesGiveNoSegment) {
    // The width comes first, so the second and third are a single column and a single row, too
    // thin for a gradient across them.
    const cv::Size sizes[] = {{50, 40}, {1, 30}, {30, 1}, {2, 2}};
    for (const cv::Size &size : sizes) {
        EXPECT_TRUE(detect(cv::Mat(size, CV_8UC1, cv::Scalar(128))).empty()) << size;
    }
    // With zero rows there is no pixel to read, so a null pointer is accepted here.
    EXPECT_TRUE(lsd::detect(nullptr, 0, 10, {}).empty());
}

TEST(Detect, NonFinitePixelsDoNotBreakTheDetection) {
    cv::Mat img;
    square_image().convertTo(img, CV_64F);
    // The three odd pixels lie well away from the square's edges, two in the surround and one in
    // the middle, so the four edges must still be found.
    img.at<double>(10, 10) = std::nan("");
    img.at<double>(100, 100) = INFINITY;
    img.at<double>(180, 20) = -INFINITY;
    const auto segments = lsd::detect(img.ptr<double>(), 200, 200, {});
    EXPECT_EQ(segments.size(), 4u);
    for (const auto &s : segments)
        for (double v : {s.x1, s.y1, s.x2, s.y2, s.width, s.log_nfa}) EXPECT_TRUE(std::isfinite(v));
}

TEST(Detect, VeryFineBinningIsSortedAndFindsTheSameSegments) {
    // A pseudo-ordering with far more bins than pixels is sorted instead of bucketed (no
    // 2^30-entry table); on the square either way finds the same four edges.
    lsd::Parameters coarse, fine;
    coarse.n_bins = 1 << 16;
    fine.n_bins = 1 << 30;
    // The gradient limit is the same for both, which leaves the number of bins as the only
    // difference.
    coarse.max_grad = fine.max_grad = 1 << 14;
    const auto a = detect(square_image(), coarse), b = detect(square_image(), fine);
    ASSERT_EQ(a.size(), b.size());
    // Exact equality, index by index, also requires the segments to come in the same order.
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].x1, b[i].x1);
}

TEST(Detect, WorkStaysAFewVisitsPerSampleOnAFineGrating) {
    // A grating near the sampling limit makes large curved regions that are cut down again and
    // again; every sample they give back would seed such a region anew.
    cv::Mat img(150, 200, CV_8UC1);
    const double t = 30.0 * kPi / 180.0;
    for (int y = 0; y < img.rows; ++y)
        for (int x = 0; x < img.cols; ++x)
            img.at<uchar>(y, x) = cv::saturate_cast<uchar>(127.5 + 127.5 * std::cos(2 * kPi * (x * std::cos(t) + y * std::sin(t)) / 2.1));
    lsd::WorkCounts work;
    cv::Mat pixels;
    img.convertTo(pixels, CV_64F);
    lsd::detect(pixels.ptr<double>(), 150, 200, {}, &work);
    // The sample grid is the picture scaled by 0.8: 200 becomes 160 and 150 becomes 120, 19200
    // samples in all.
    EXPECT_EQ(work.samples, 160u * 120u);
    // At most 76800 joins, so a sample may be taken into a region about four times on average.
    EXPECT_LE(work.joins, 4 * work.samples);
    // Nine visits per join is the size of a 3 by 3 neighbourhood.
    EXPECT_LE(work.visits, 9 * work.joins);

    // An ordinary picture stays far below the budget.
    cv::Mat square;
    square_image().convertTo(square, CV_64F);
    lsd::detect(square.ptr<double>(), 200, 200, {}, &work);
    EXPECT_LE(work.joins, 2 * work.samples);
}

// With 10 of 10 hits at p = 0.125 the tail is 0.125^10, whose logarithm is -9.03, and the 2.0 for
// the number of tests brings the result to 7.03. The last check reaches 1806, where the tail
// itself is far too small for a double, so log_nfa must work with logarithms or ratios.
TEST(Nfa, MatchesTheBinomialTail) {
    struct Case { long long n, k; double p; };
    const Case cases[] = {{10, 10, 0.125}, {20, 5, 0.125}, {30, 0, 0.25}, {100, 40, 0.125}, {7, 3, 0.5}};
    for (const Case &c : cases) {
        // Adds the chance of k or more hits in n trials. lgamma(n + 1) is the logarithm of n
        // factorial, which keeps the binomial coefficients from overflowing.
        long double tail = 0;
        for (long long i = c.k; i <= c.n; ++i)
            tail += std::exp(std::lgamma(c.n + 1.0L) - std::lgamma(i + 1.0L) - std::lgamma(c.n - i + 1.0L)) *
                    std::pow(static_cast<long double>(c.p), i) * std::pow(1.0L - c.p, c.n - i);
        const double expected = -2.0 - std::log10(static_cast<double>(tail));
        EXPECT_NEAR(lsd::log_nfa(c.n, c.k, c.p, 2.0), expected, 1e-3 * std::fabs(expected) + 1e-6)
            << c.n << " " << c.k;
    }
    // Far in the tail the terms are astronomically small and must not underflow to a zero tail.
    EXPECT_NEAR(lsd::log_nfa(2000, 2000, 0.125, 0.0), -2000 * std::log10(0.125), 1e-6);
}

TEST(ExchangeText, CountSevenThenTheValues) {
    // With no segments the header is still written, so a reader can tell an empty result from an
    // empty file.
    EXPECT_EQ(lsd::exchange_text({}), "0 7\n");
    // Count and values share one line with single spaces between them. Whole numbers have no
    // decimal point, and the exponent has two digits.
    EXPECT_EQ(lsd::exchange_text({{1, 2.5, -3, 4e-7, 1, 0.125, 1234.5}}), "1 7 1 2.5 -3 4e-07 1 0.125 1234.5\n");
}

TEST(LsdGet, WritesTheExchangeFile) {
    cv::Mat pixels;
    square_image().convertTo(pixels, CV_64F);
    const std::string path = temp_path("lsd-square.ntl.txt");
    { std::ofstream(path, std::ios::trunc) << "stale text that must go"; }
    // The earlier text is longer than nothing on purpose: the call has to replace it, not append
    // to it.
    ASSERT_EQ(lsdGet(pixels.ptr<double>(), 200, 200, path.c_str(), 0.8, 0.6, 22.5, 2.0, 0.0, 0.7, 1024, 255.0), 0);
    const std::string text = read_all(path);
    std::remove(path.c_str());
    // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
    // The 4 is the square's number of edges.
    EXPECT_EQ(text.rfind("4 7 ", 0), 0u) << text;
    EXPECT_EQ(text.find("  "), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    std::istringstream tokens(text);
    int count = 0, dim = 0;
    tokens >> count >> dim;
    int values = 0;
    for (double v; tokens >> v;) ++values;
    // Four segments of seven values make 28 numbers after the two header fields.
    EXPECT_EQ(values, count * dim);
}

TEST(LsdGet, RefusesBadArgumentsAndLeavesTheFileAlone) {
    struct Args { const char *what; int rows, cols; double scale, sigma, ang, quant, eps, density; int bins; double max_grad; };
    const double nan = std::nan("");
    // Every row spoils a single argument of an otherwise accepted call, so a refusal points to
    // that argument. The angle must lie strictly between 0 and 180.
    const Args cases[] = {
        {"scale 0", 20, 20, 0.0, 0.6, 22.5, 2, 0, 0.7, 1024, 255},
        {"scale nan", 20, 20, nan, 0.6, 22.5, 2, 0, 0.7, 1024, 255},
        {"scale huge", 20, 20, 1e9, 0.6, 22.5, 2, 0, 0.7, 1024, 255},
        {"sigma 0", 20, 20, 0.8, 0.0, 22.5, 2, 0, 0.7, 1024, 255},
        {"ang_th 0", 20, 20, 0.8, 0.6, 0.0, 2, 0, 0.7, 1024, 255},
        {"ang_th 180", 20, 20, 0.8, 0.6, 180.0, 2, 0, 0.7, 1024, 255},
        {"quant -1", 20, 20, 0.8, 0.6, 22.5, -1, 0, 0.7, 1024, 255},
        {"eps inf", 20, 20, 0.8, 0.6, 22.5, 2, INFINITY, 0.7, 1024, 255},
        {"density 1.5", 20, 20, 0.8, 0.6, 22.5, 2, 0, 1.5, 1024, 255},
        {"n_bins 0", 20, 20, 0.8, 0.6, 22.5, 2, 0, 0.7, 0, 255},
        {"max_grad 0", 20, 20, 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 0},
        {"rows -1", -1, 20, 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255},
    };
    std::vector<double> pixels(400, 1.0);
    const std::string path = temp_path("lsd-refused.ntl.txt");
    for (const Args &a : cases) {
        { std::ofstream(path, std::ios::trunc); }
        // The file is emptied before each call, so text found in it afterwards can only come from
        // the refused call.
        EXPECT_NE(lsdGet(pixels.data(), a.rows, a.cols, path.c_str(), a.scale, a.sigma, a.ang, a.quant,
                         a.eps, a.density, a.bins, a.max_grad), 0) << a.what;
        EXPECT_EQ(read_all(path), "") << a.what;
    }
    std::remove(path.c_str());
    EXPECT_NE(lsdGet(pixels.data(), 20, 20, nullptr, 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255), 0);
    EXPECT_NE(lsdGet(nullptr, 20, 20, path.c_str(), 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255), 0);
    EXPECT_NE(lsdGet(pixels.data(), 20, 20, "/nonexistent-folder/x.txt", 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255), 0);
}

TEST(LsdGet, WritesOnlyAnExistingRegularFileAndFollowsNoLink) {
    std::vector<double> pixels(400, 1.0);
    const auto call = [&](const std::string &path) {
        return lsdGet(pixels.data(), 20, 20, path.c_str(), 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255);
    };
    const std::string target = temp_path("lsd-link-target.txt"), link = temp_path("lsd-link.ntl.txt"),
                      fifo = temp_path("lsd-fifo.ntl.txt"), missing = temp_path("lsd-missing.ntl.txt");
    // Names left by an aborted run would make symlink and mkfifo fail, since neither replaces an
    // existing entry.
    std::remove(link.c_str());
    std::remove(fifo.c_str());
    std::remove(missing.c_str());
    { std::ofstream(target, std::ios::trunc) << "keep me"; }
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Link, pipe, absent file and folder share the result 2, so a caller cannot tell them apart by
    // the number.
    EXPECT_EQ(call(link), 2);        // a link in place of the file is not followed
    EXPECT_EQ(read_all(target), "keep me");
    // Opening a pipe for writing normally waits for a reader. None exists here, so a plain open
    // would hang the test.
    EXPECT_EQ(call(fifo), 2);        // a pipe is neither waited on nor written
    EXPECT_EQ(call(missing), 2);     // nor is a file created where there is none
    EXPECT_NE(::access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(call(temp_path("")), 2);  // a folder
    for (const std::string &p : {target, link, fifo}) std::remove(p.c_str());
}

TEST(LsdGet, ConcurrentCallsGiveTheSerialResult) {
    cv::Mat pixels;
    // Dividing by 8 leaves faint noise of 0 to 32, against which the rectangle of 220 stands out.
    cv::Mat img = noise_image(7, 160) / 8;
    cv::rectangle(img, cv::Rect(30, 40, 90, 60), cv::Scalar(220), cv::FILLED);
    img.convertTo(pixels, CV_64F);
    // Every call has its own path, so the threads share only the pixels, which they read. The file
    // is created first because lsdGet does not create one.
    const auto run = [&](const std::string &path) {
        { std::ofstream(path, std::ios::trunc); }
        lsdGet(pixels.ptr<double>(), pixels.rows, pixels.cols, path.c_str(), 0.8, 0.6, 22.5, 2, 0, 0.7, 1024, 255);
        std::string text = read_all(path);
        std::remove(path.c_str());
        return text;
    };
    const std::string serial = run(temp_path("lsd-serial.ntl.txt"));
    // The text must not start with the header for no segments, or the comparison below would say
    // little.
    ASSERT_NE(serial.rfind("0 7", 0), 0u);
    // The slots exist before the threads start. Each thread writes its own slot and the vector
    // does not grow, so no lock is needed.
    std::vector<std::string> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { results[t] = run(temp_path("lsd-thread" + std::to_string(t) + ".ntl.txt")); });
    // Joining comes before the comparison, since the slots may be read only after their writers
    // have finished.
    for (auto &th : threads) th.join();
    for (const auto &r : results) EXPECT_EQ(r, serial);
}
