// Keypoint pairing, corner ordering, k-means, ground-truth marking and tag crops.
#include "morvane/keypoints/corner_order.h"
#include "morvane/keypoints/ground_truth.h"
#include "morvane/keypoints/kmeans.h"
#include "morvane/keypoints/tag_crops.h"
#include "morvane/keypoints/tag_pairing.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <optional>

using namespace morvane::keypoints;
using Points = std::vector<cv::Point2d>;

namespace {

void expect_quad(const std::optional<CornerQuad> &quad, const Points &expected) {
    ASSERT_TRUE(quad.has_value());
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_DOUBLE_EQ((*quad)[k].x, expected[k].x) << "corner " << k;
        EXPECT_DOUBLE_EQ((*quad)[k].y, expected[k].y) << "corner " << k;
    }
}

// The order in which k-means returns its centres is not part of what is expected, so both sides
// are put in order by x and then y before they are compared. The points are taken by value, which
// leaves the caller's list as it was.
Points sorted(Points pts) {
    std::sort(pts.begin(), pts.end(), [](auto &a, auto &b) { return a.x != b.x ? a.x < b.x : a.y < b.y; });
    return pts;
}

}  // namespace

struct CornerCase {
    const char *name;
    Points points;
    // No value means that order_corners has to refuse the points.
    std::optional<Points> expected;
};

TEST(CornerOrder, Table) {
    // Each point belongs to a quadrant around the mean, and all four must be filled. The diamond's
    // mean is (5, 5), and every point shares a coordinate with it, so none falls in a quadrant.
    // With five points the mean is (4.2, 4): (0, 0) and (1, 0) are both upper left, and the later
    // one replaces the earlier.
    const std::vector<CornerCase> cases = {
        {"square in order", {{110, 60}, {190, 60}, {190, 140}, {110, 140}},
         Points{{110, 60}, {190, 60}, {190, 140}, {110, 140}}},
        {"square shuffled", {{190, 140}, {110, 60}, {110, 140}, {190, 60}},
         Points{{110, 60}, {190, 60}, {190, 140}, {110, 140}}},
        {"diamond: points on the mean's axes", {{5, 0}, {10, 5}, {5, 10}, {0, 5}}, std::nullopt},
        {"later point of a quadrant wins", {{0, 0}, {1, 0}, {10, 0}, {10, 10}, {0, 10}},
         Points{{1, 0}, {10, 0}, {10, 10}, {0, 10}}},
        {"one point", {{1, 1}}, std::nullopt},
        {"three points", {{0, 0}, {10, 0}, {10, 10}}, std::nullopt},
        {"empty", {}, std::nullopt},
    };
    for (const auto &c : cases) {
        // expect_quad is shared by many cases, so the trace adds the case name to a failure
        // reported from inside it.
        SCOPED_TRACE(c.name);
        const auto quad = order_corners(c.points);
        if (!c.expected) EXPECT_FALSE(quad.has_value());
        else expect_quad(quad, *c.expected);
    }
}

TEST(KMeans, WellSeparatedClustersGiveTheirMeans) {
    // Three clusters hold two marks each and (90, 92) stands alone. For example, (90, 10) and (91,
    // 11) average to (90.5, 10.5).
    const Points marks = {{10, 10}, {12, 10}, {90, 10}, {90, 92}, {10, 90}, {11, 91}, {91, 11}};
    const Points centres = sorted(kmeans_centres(marks));
    const Points expected = sorted({{11, 10}, {90.5, 10.5}, {90, 92}, {10.5, 90.5}});
    ASSERT_EQ(centres.size(), 4u);
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(centres[k].x, expected[k].x, 1e-12);
        EXPECT_NEAR(centres[k].y, expected[k].y, 1e-12);
    }
    // The centres are compared unsorted here, so their order has to repeat as well as their
    // values.
    EXPECT_EQ(kmeans_centres(marks), kmeans_centres(marks)) << "the same marks give the same centres";
}

TEST(KMeans, FewerThanFourDistinctMarksInventNoCentre) {
    // Five marks, but only three different places. Four centres are still returned, so at least
    // one place comes back twice.
    const Points marks = {{10, 10}, {10, 10}, {10, 10}, {90, 90}, {10, 90}};
    const Points centres = kmeans_centres(marks);
    ASSERT_EQ(centres.size(), 4u);
    for (const auto &c : centres)
        EXPECT_TRUE(std::find(marks.begin(), marks.end(), c) != marks.end()) << c;
    // No mark lies in the upper right, so that quadrant stays empty whichever place is doubled.
    EXPECT_FALSE(order_corners(centres).has_value());
}

TEST(Intake, RecordsBecomeMarksAndBoxes) {
    // The first word of the label decides, with exact case and no leading blank; a score after it
    // is optional. Of the six records, the first and last become marks and the second a box.
    const std::vector<DetectionRecord> records = {
        {"KP 0.87", 0, {10.9, 20.2, 13.1, 25.7}},
        {"RFID 0.90", 1, {10.6, 5.2, 30.9, 21.4}},
        {"kp 0.5", 0, {1, 1, 2, 2}},
        {"KPX 0.5", 0, {1, 1, 2, 2}},
        {" KP 0.5", 0, {1, 1, 2, 2}},
        {"KP", 3, {-0.5, 0, 1.5, 2}},
    };
    const Intake intake = read_detections(records);
    ASSERT_EQ(intake.keypoints.size(), 2u);
    EXPECT_EQ(intake.keypoints[0].cls, 0);
    // Edges are cut to whole numbers before the midpoint is taken: 10.9 and 13.1 become 10 and 13,
    // giving 11.5. Without the cut it would be 12.
    EXPECT_EQ(intake.keypoints[0].x, 11.5);
    EXPECT_EQ(intake.keypoints[0].y, 22.5);
    EXPECT_EQ(intake.keypoints[1].x, 0.5) << "-0.5 truncates to 0";
    ASSERT_EQ(intake.boxes.size(), 1u);
    const TagBox &b = intake.boxes[0];
    // A record lists x, y, x, y, whereas a box keeps both x values before both y values. Mixing up
    // the two orders swaps 30 and 5.
    EXPECT_EQ(std::vector<double>({b.xmin, b.xmax, b.ymin, b.ymax}), std::vector<double>({10, 30, 5, 21}));
}

namespace {
std::vector<KeypointItem> marks_at(const Points &pts) {
    std::vector<KeypointItem> out;
    for (const auto &p : pts) out.push_back({0, p.x, p.y});
    return out;
}
// Each corner lies 10 pixels inside the box with x 100 to 200 and y 50 to 150.
const Points kCorners = {{110, 60}, {190, 60}, {190, 140}, {110, 140}};
}  // namespace

TEST(Pairing, FourMarksGiveBothQuads) {
    // The marks arrive out of order, so the pairing has to sort them itself.
    const auto entries = pair_tags(marks_at({{190, 140}, {110, 60}, {110, 140}, {190, 60}}), {{100, 200, 50, 150}});
    ASSERT_EQ(entries.size(), 1u);
    expect_quad(entries[0].kps_orig, kCorners);
    // kps counts from the box's upper left corner, (100, 50), and kps_orig from the photograph's:
    // (110, 60) becomes (10, 10).
    expect_quad(entries[0].kps, {{10, 10}, {90, 10}, {90, 90}, {10, 90}});
    EXPECT_EQ(entries[0].is_anomaly, 0);
    EXPECT_EQ(entries[0].crop_id, 0);
}

struct CountCase {
    const char *name;
    Points marks;
    size_t entries;
    // An entry can exist without quads: fewer than four marks give no entry, while four or more
    // that cannot be ordered give an entry with no quads.
    bool quads;
};

TEST(Pairing, MarkCountsAndEdges) {
    // A mark with x = 100 or y = 150 lies on the border and does not count, which leaves three. In
    // the last case the mean is (132.5, 100.5) and nothing lies to its upper right.
    const std::vector<CountCase> cases = {
        {"three marks: dropped", {{110, 60}, {190, 60}, {190, 140}}, 0, false},
        {"a mark on the left edge is outside", {{110, 60}, {190, 60}, {190, 140}, {100, 140}}, 0, false},
        {"a mark on the bottom edge is outside", {{110, 60}, {190, 60}, {190, 140}, {110, 150}}, 0, false},
        {"six marks: four centres", {{110, 60}, {111, 61}, {190, 60}, {190, 140}, {110, 140}, {189, 139}}, 1, true},
        {"five marks, two merged", {{110, 60}, {110.5, 60.5}, {190, 60}, {190, 140}, {110, 140}}, 1, true},
        {"five marks, three distinct: skipped", {{110, 60}, {110, 60}, {110, 60}, {190, 140}, {110, 140}}, 1, false},
        {"four marks, one quadrant empty", {{110, 60}, {120, 62}, {190, 140}, {110, 140}}, 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = pair_tags(marks_at(c.marks), {{100, 200, 50, 150}});
        ASSERT_EQ(entries.size(), c.entries);
        // A case with no entries has no element 0 to look at.
        if (c.entries) EXPECT_EQ(entries[0].has_quads(), c.quads);
    }
    // This index is tied to the table above: case 4 holds (110, 60) and (110.5, 60.5), which merge
    // to (110.25, 60.25). Moving rows means changing it.
    const auto merged = pair_tags(marks_at(cases[4].marks), {{100, 200, 50, 150}});
    expect_quad(merged[0].kps_orig, {{110.25, 60.25}, {190, 60}, {190, 140}, {110, 140}});
}

TEST(Pairing, OrderSharingAndEmptyInputs) {
    // Box 1 gets the first mark, box 0 more marks later: box 1 comes first. The overlapping third
    // box shares box 0's marks.
    Points marks = {{310, 60}};
    for (const auto &p : kCorners) marks.push_back(p);
    // With the mark put in first, these three complete the corners of box 1.
    marks.insert(marks.end(), {{390, 60}, {390, 140}, {310, 140}});
    // The last box contains no mark and so yields no entry.
    const std::vector<TagBox> boxes = {{100, 200, 50, 150}, {300, 400, 50, 150}, {105, 195, 55, 145}, {500, 600, 0, 100}};
    const auto entries = pair_tags(marks_at(marks), boxes);
    ASSERT_EQ(entries.size(), 3u);
    // crop_id is the position of the box in the input, not the position of the entry, so callers
    // must use it to get back to the box.
    EXPECT_EQ(entries[0].crop_id, 1);
    EXPECT_EQ(entries[1].crop_id, 0);
    EXPECT_EQ(entries[2].crop_id, 2);
    expect_quad(entries[2].kps_orig, kCorners);
    EXPECT_TRUE(pair_tags({}, boxes).empty());
    EXPECT_TRUE(pair_tags(marks_at(marks), {}).empty());
}

struct OverlapCase {
    // The two sides are not interchangeable: b is the one that may come inverted or shrunk to a
    // point.
    LabelBox a, b;
    bool expected;
};

TEST(GroundTruth, OverlapIsStrict) {
    // Both axes must overlap. With b running from 6 to 4, the smaller end is 4: an interval a from
    // 0 to 10 starts before it and overlaps, one from 5 to 10 does not.
    const std::vector<OverlapCase> cases = {
        {{{0, 10}, {0, 10}}, {{10, 20}, {0, 10}}, false},   // touching along x
        {{{0, 10}, {0, 10}}, {{9, 20}, {0, 10}}, true},
        {{{0, 10}, {0, 10}}, {{9, 20}, {10, 20}}, false},   // x overlaps, y touches
        {{{0, 10}, {0, 10}}, {{6, 4}, {0, 10}}, true},      // inverted interval inside
        {{{5, 10}, {0, 10}}, {{6, 4}, {0, 10}}, false},     // must start before its smaller end
        {{{0, 10}, {0, 10}}, {{5, 5}, {0, 10}}, true},      // a single point held strictly
        {{{5, 10}, {0, 10}}, {{5, 5}, {0, 10}}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(check_bbox_overlapping(cases[i].a, cases[i].b), cases[i].expected) << "case " << i;
}

TEST(GroundTruth, LabelBoxesMarkCoveredTagsOnce) {
    // The centre is 0.5 * 640 = 320 and the side 0.25 * 640 = 160, which gives 240 to 400.
    const LabelBox label = label_box(0.5, 0.5, 0.25, 0.25, 640, 640);
    EXPECT_DOUBLE_EQ(label.x.min, 240);
    EXPECT_DOUBLE_EQ(label.x.max, 400);
    EXPECT_DOUBLE_EQ(label.y.min, 240);
    EXPECT_DOUBLE_EQ(label.y.max, 400);

    // Tags shrink by 10 on each side before the comparison. The first becomes 260 to 320 on both
    // axes, inside the label. The third becomes x 380 to 400, which does overlap the label, so
    // only its y range keeps it unmarked.
    auto entries = pair_tags(marks_at({{250, 250}, {330, 250}, {330, 330}, {250, 330},
                                       {420, 250}, {500, 250}, {500, 330}, {420, 330},
                                       {400 + 10 - 40, 50}, {400 + 10, 50}, {400 + 10, 100}, {400 + 10 - 40, 100}}),
                             {{240, 340, 240, 340}, {410, 510, 240, 340}, {360, 420, 40, 110}});
    ASSERT_EQ(entries.size(), 3u);
    mark_tags(entries, label);
    mark_tags(entries, label);
    EXPECT_EQ(entries[0].is_anomaly, 1) << "covered, and marked 1 however often";
    EXPECT_EQ(entries[1].is_anomaly, 0) << "its shrunken box starts at 430";
    EXPECT_EQ(entries[2].is_anomaly, 0) << "shrunken y range 60..90 lies above the label box";
    // The label's right edge 400 equals the shrunken minimum of a tag whose corners start at 390.
    auto touching = pair_tags(marks_at({{390, 250}, {470, 250}, {470, 330}, {390, 330}}), {{380, 480, 240, 340}});
    mark_tags(touching, label);
    EXPECT_EQ(touching[0].is_anomaly, 0);
}

TEST(GroundTruth, DrawLabelBoxAndFileName) {
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar::all(0));
    const auto corners = draw_label_box(image, 0.5, 0.5, 0.5, 0.5);
    EXPECT_EQ(corners[0], cv::Point(160, 120));
    EXPECT_EQ(corners[1], cv::Point(480, 360));
    EXPECT_EQ(image.at<cv::Vec3b>(120, 300), cv::Vec3b(255, 0, 0));
    // The centre is 0.1 * 640 = 64 and the width 129, so the left edge is 64 - 64.5 = -0.5.
    // Rounding down would give -1.
    EXPECT_EQ(draw_label_box(image, 0.1, 0.5, 0.2 + 1.0 / 640, 0.1)[0].x, 0) << "-0.5 truncates to 0";
    // A whole number of seconds keeps its ".0" in the name.
    EXPECT_EQ(time_file_name(1.0), "1.0.png");
    EXPECT_EQ(time_file_name(1766052000.25), "1766052000.25.png");
    EXPECT_EQ(time_file_name(0.1), "0.1.png");
}

TEST(Crops, PythonSliceRules) {
    struct Case { long start, stop; int size, begin, end; };
    // A negative start counts from the end, so -10 becomes 630, and -700 is still negative after
    // that and becomes 0. A stop past the end is cut to 640. When stop lies before start, the
    // range is empty at start and not reversed.
    const std::vector<Case> cases = {{10, 20, 640, 10, 20}, {-10, 640, 640, 630, 640}, {600, 700, 640, 600, 640},
                                     {-700, 5, 640, 0, 5}, {20, 10, 640, 20, 20}};
    for (const auto &c : cases) {
        const cv::Range r = python_slice(c.start, c.stop, c.size);
        EXPECT_EQ(r.start, c.begin);
        EXPECT_EQ(r.end, c.end);
    }
}

TEST(Crops, CropIsTheWarpOfTheBoxSliceOnly) {
    cv::Mat photo(640, 640, CV_8UC1);
    // No pixel is 0, so a 0 in the crop proves that it came from outside the slice.
    cv::randu(photo, 1, 255);
    // Corners count from the slice's upper left. The first lies 5 pixels outside it, where the
    // photograph does have pixels.
    const CornerQuad kps = {cv::Point2d(-5, -5), {110, 0}, {110, 90}, {0, 90}};
    const cv::Mat crop = align_crop(photo, 100, 200, 50, 150, kps);
    ASSERT_EQ(crop.type(), CV_8UC3);
    ASSERT_EQ(crop.size(), cv::Size(128, 128));
    cv::Mat expected;
    cv::Point2f src[4] = {{-5, -5}, {110, 0}, {110, 90}, {0, 90}};
    cv::Point2f dst[4] = {{0, 0}, {128, 0}, {128, 128}, {0, 128}};
    // Copying the slice cuts it off from its surroundings, so nothing beyond its 100 by 100 pixels
    // can enter the expected picture. Rows come first here, whereas align_crop takes the x range
    // first.
    cv::warpPerspective(photo(cv::Range(50, 150), cv::Range(100, 200)).clone(), expected,
                        cv::getPerspectiveTransform(src, dst), cv::Size(128, 128));
    std::vector<cv::Mat> channels;
    cv::split(crop, channels);
    for (const auto &ch : channels) EXPECT_EQ(cv::norm(ch, expected, cv::NORM_INF), 0);
    EXPECT_EQ(crop.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0)) << "outside the slice is 0, not the photograph";
}

TEST(Stage, CropsCarryTheUnequalisedPhotograph) {
    cv::Mat photo(640, 640, CV_8UC1, cv::Scalar(30));
    cv::rectangle(photo, cv::Rect(100, 50, 100, 100), cv::Scalar(100), cv::FILLED);
    cv::Mat seen;
    KeypointStage stage([&](const cv::Mat &equalised) {
        // Assigning a matrix shares its pixels, so a copy is kept for the check after the stage
        // has returned.
        seen = equalised.clone();
        std::vector<DetectionRecord> records = {{"RFID 0.9", 1, {100, 50, 200, 150}}};
        // Each box reaches 5 pixels to both sides of its corner, so its midpoint gives the corner
        // back: 105 and 115 average to 110.
        for (const auto &p : kCorners) records.push_back({"KP 0.8", 0, {p.x - 5, p.y - 5, p.x + 5, p.y + 5}});
        return records;
    });
    const TagCuts cuts = stage(photo);
    ASSERT_EQ(cuts.crops.size(), 1u);
    EXPECT_NE(seen.at<uchar>(100, 150), 100) << "the detector sees the equalised copy";
    EXPECT_EQ(cuts.crops[0].at<cv::Vec3b>(64, 64), cv::Vec3b(100, 100, 100));
    expect_quad(std::optional<CornerQuad>(cuts.quads[0]), kCorners);
    EXPECT_EQ(cuts.is_anomaly, std::vector<int>{0});
    // The label is 32 pixels wide around (150, 100), x 134 to 166 and y 84 to 116, well inside the
    // shrunken tag, x 120 to 180 and y 70 to 130.
    const TagCuts marked = stage(photo, {label_box(150.0 / 640, 100.0 / 640, 0.05, 0.05, 640, 640)});
    EXPECT_EQ(marked.is_anomaly, std::vector<int>{1});
}
