// Confusion counts, scores, report lines and the folder helpers, from C++ alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "morvane/evaluation/confusion_report.h"
#include "morvane/evaluation/file_helpers.h"

namespace ev = morvane::evaluation;
namespace fs = std::filesystem;

struct ScoreCase {
    const char *name;
    std::vector<double> y_true, y_pred;
    double precision, recall, accuracy, f1;
    bool precision_undefined, recall_undefined, f1_undefined;
};

class BinaryScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(BinaryScores, MatchTheCountDefinitions) {
    const ScoreCase &c = GetParam();
    const ev::BinaryCounts counts = ev::binary_counts(c.y_true, c.y_pred);
    EXPECT_DOUBLE_EQ(ev::precision(counts).value, c.precision);
    EXPECT_DOUBLE_EQ(ev::recall(counts).value, c.recall);
    EXPECT_DOUBLE_EQ(ev::accuracy(c.y_true, c.y_pred).value, c.accuracy);
    EXPECT_DOUBLE_EQ(ev::f1(counts).value, c.f1);
    EXPECT_EQ(!ev::precision(counts).undefined_reason.empty(), c.precision_undefined);
    EXPECT_EQ(!ev::recall(counts).undefined_reason.empty(), c.recall_undefined);
    EXPECT_EQ(!ev::f1(counts).undefined_reason.empty(), c.f1_undefined);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BinaryScores,
    ::testing::Values(
        ScoreCase{"mixed", {1, 0, 0, 0}, {1, 1, 1, 0}, 1.0 / 3, 1.0, 0.5, 0.5, false, false, false},
        ScoreCase{"perfect", {1, 0, 1}, {1, 0, 1}, 1.0, 1.0, 1.0, 1.0, false, false, false},
        ScoreCase{"all_negative", {0, 0, 0}, {0, 0, 0}, 0.0, 0.0, 1.0, 0.0, true, true, true},
        ScoreCase{"none_predicted", {1, 0}, {0, 0}, 0.0, 0.0, 0.5, 0.0, true, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConfusionMatrix, RowsAreTruthColumnsPredictionsOverAscendingLabels) {
    const ev::ConfusionMatrix cm = ev::confusion_matrix({2, 0, 0, 1}, {0, 0, 1, 1});
    ASSERT_EQ(cm.labels, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(cm.counts, (std::vector<std::int64_t>{1, 1, 0, 0, 1, 0, 1, 0, 0}));
}

TEST(ConfusionMatrix, RefusesWhatIsNotTwoClassWithPositiveOne) {
    EXPECT_THROW(ev::confusion_matrix({1, 0}, {1}), std::invalid_argument);
    EXPECT_THROW(ev::confusion_matrix({0.5}, {1}), std::invalid_argument);
    EXPECT_THROW(ev::binary_counts({0, 1, 2}, {0, 1, 2}), std::invalid_argument);
    EXPECT_THROW(ev::binary_counts({0, 2}, {2, 0}), std::invalid_argument);
    EXPECT_NO_THROW(ev::binary_counts({2, 2}, {2, 2}));  // one class alone
    EXPECT_TRUE(std::isnan(ev::accuracy({}, {}).value));
}

TEST(ReportLines, Formats) {
    EXPECT_EQ(ev::object_count_line(7), "Num. of Obj.: 007");
    EXPECT_EQ(ev::object_count_line(1234), "Num. of Obj.: 1234");
    EXPECT_EQ(ev::balance_line(1, 3), "Num. Pos./ Num. Neg.: 1/3");
    EXPECT_EQ(ev::score_line("F1 Score", 0.5), "F1 Score: 0.500");
}

class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("morvane-evaluation-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }
    static void write(const fs::path &p, const std::string &text) { std::ofstream(p) << text; }
    static std::string read(const fs::path &p) {
        std::ifstream in(p);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path root_;
};

TEST_F(FileHelpers, RemoveMakePathEmptiesANestedTree) {
    fs::create_directories(root_ / "out" / "a" / "b");
    write(root_ / "out" / "a" / "f.txt", "x");
    fs::create_directory_symlink(root_ / "out" / "a", root_ / "out" / "link");
    ev::remove_make_path(root_ / "out");
    EXPECT_TRUE(fs::is_directory(root_ / "out"));
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

TEST_F(FileHelpers, ErrorsCarryErrnoAndPath) {
    write(root_ / "f", "keep");
    try {
        ev::remove_make_path(root_ / "f");
        FAIL() << "a file is not a folder tree";
    } catch (const fs::filesystem_error &e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        EXPECT_EQ(e.path1(), root_ / "f");
    }
    EXPECT_EQ(read(root_ / "f"), "keep");
    fs::create_directory_symlink(root_, root_ / "self");
    EXPECT_THROW(ev::remove_tree(root_ / "self"), ev::SymlinkTreeError);
    EXPECT_THROW(ev::make_dirs(root_), fs::filesystem_error);
}

TEST_F(FileHelpers, CopyIntoFolderAndOntoSelf) {
    write(root_ / "x.txt", "payload");
    ::chmod((root_ / "x.txt").c_str(), 0640);
    fs::create_directory(root_ / "d");
    EXPECT_EQ(ev::copy_move_file(root_ / "x.txt", root_ / "d"), root_ / "d" / "x.txt");
    EXPECT_EQ(read(root_ / "d" / "x.txt"), "payload");
    EXPECT_EQ(fs::status(root_ / "d" / "x.txt").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_THROW(ev::copy_move_file(root_ / "x.txt", root_), ev::SameFileError);
    EXPECT_EQ(read(root_ / "x.txt"), "payload");
}
