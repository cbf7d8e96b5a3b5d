// The folder and file helpers, from C++ alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "morvane/evaluation/file_helpers.h"

namespace ev = morvane::evaluation;
namespace fs = std::filesystem;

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
