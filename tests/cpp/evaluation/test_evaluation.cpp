// The folder and file helpers, from C++ alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "morvane/evaluation/file_helpers.h"

namespace ev = morvane::evaluation;
namespace fs = std::filesystem;

// Runs the folder and file helpers on a real tree under root_, which is made afresh before each
// test and removed after it. The tests build files, links and pipes there, call one helper and
// check both what changed and what had to stay. Process id and test name are part of the folder's
// name, so tests running side by side do not meet.
class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("morvane-evaluation-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended early may have left a folder of the same name, since process ids are
        // reused.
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
    // The link leads to a sibling inside the tree, so its target may be gone before or after the
    // link itself is reached.
    fs::create_directory_symlink(root_ / "out" / "a", root_ / "out" / "link");
    ev::remove_make_path(root_ / "out");
    EXPECT_TRUE(fs::is_directory(root_ / "out"));
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
}

TEST_F(FileHelpers, ErrorsCarryErrnoAndPath) {
    write(root_ / "f", "keep");
    try {
        // Caught by hand to look at the error code and path; the file must also survive the
        // refusal.
        ev::remove_make_path(root_ / "f");
        FAIL() << "a file is not a folder tree";
    } catch (const fs::filesystem_error &e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        EXPECT_EQ(e.path1(), root_ / "f");
    }
    EXPECT_EQ(read(root_ / "f"), "keep");
    // The link leads to the folder that contains it, so following it would delete the whole test
    // folder.
    fs::create_directory_symlink(root_, root_ / "self");
    EXPECT_THROW(ev::remove_tree(root_ / "self"), ev::SymlinkTreeError);
    // Unlike fs::create_directories, make_dirs treats a folder that already exists as an error.
    EXPECT_THROW(ev::make_dirs(root_), fs::filesystem_error);
}

TEST_F(FileHelpers, CopyIntoFolderAndOntoSelf) {
    write(root_ / "x.txt", "payload");
    ::chmod((root_ / "x.txt").c_str(), 0640);
    fs::create_directory(root_ / "d");
    // Given a folder, the copy takes the source's name inside it, and the returned path is that of
    // the new file.
    EXPECT_EQ(ev::copy_move_file(root_ / "x.txt", root_ / "d"), root_ / "d" / "x.txt");
    EXPECT_EQ(read(root_ / "d" / "x.txt"), "payload");
    // These are the 0640 bits set on the source: the copy carries mode as well as content.
    EXPECT_EQ(fs::status(root_ / "d" / "x.txt").permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The folder plus the source's name is the source itself. The refusal must come before the
    // destination is opened for writing, which would empty the file; the read below checks that.
    EXPECT_THROW(ev::copy_move_file(root_ / "x.txt", root_), ev::SameFileError);
    EXPECT_EQ(read(root_ / "x.txt"), "payload");
}

TEST_F(FileHelpers, RemovalWalksTheOpenFolderNotItsName) {
    fs::create_directories(root_ / "tree" / "sub");
    write(root_ / "tree" / "sub" / "g.txt", "g");
    fs::create_directories(root_ / "outside" / "sub");
    write(root_ / "outside" / "sub" / "keep.txt", "keep");
    const int fd = ::open((root_ / "tree").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    // The name now leads elsewhere; only the folder that was opened is emptied.
    fs::rename(root_ / "tree", root_ / "moved");
    fs::create_directory_symlink(root_ / "outside", root_ / "tree");
    // The path passed here now leads to outside, so a removal that went by name would delete
    // keep.txt. The descriptor still refers to the folder renamed to moved, which is emptied but
    // not removed itself.
    ev::remove_entries(fd, root_ / "tree");
    ::close(fd);
    EXPECT_TRUE(fs::is_empty(root_ / "moved"));
    EXPECT_EQ(read(root_ / "outside" / "sub" / "keep.txt"), "keep");
}

TEST_F(FileHelpers, RemovalRemovesALinkedSubfolderWithoutEnteringIt) {
    fs::create_directories(root_ / "outside");
    write(root_ / "outside" / "keep.txt", "keep");
    fs::create_directories(root_ / "out" / "a");
    fs::create_directory_symlink(root_ / "outside", root_ / "out" / "a" / "sub");
    ev::remove_make_path(root_ / "out");
    EXPECT_TRUE(fs::is_empty(root_ / "out"));
    EXPECT_EQ(read(root_ / "outside" / "keep.txt"), "keep");
}

TEST_F(FileHelpers, MakeDirsEndsAtADotOnceItsFolderIsMade) {
    // Once new has been made, new/. exists too, and that must not count as the error it is on the
    // second call.
    ev::make_dirs(root_ / "new" / ".");
    EXPECT_TRUE(fs::is_directory(root_ / "new"));
    EXPECT_THROW(ev::make_dirs(root_ / "new" / "."), fs::filesystem_error);  // exists now
    // The empty last part leaves a trailing slash on the path, which must not stop a/b from being
    // made.
    ev::make_dirs(root_ / "a" / "b" / "");
    EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
}

TEST_F(FileHelpers, CopyRefusesANamedPipeBeforeOpeningIt) {
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    write(root_ / "x.txt", "payload");
    // Opening a pipe for reading waits until a writer comes, so a check made after the open would
    // hang the test. The next line covers a pipe as the destination.
    EXPECT_THROW(ev::copy_move_file(root_ / "pipe", root_ / "copy"), ev::SpecialFileError);
    EXPECT_THROW(ev::copy_move_file(root_ / "x.txt", root_ / "pipe"), ev::SpecialFileError);
    EXPECT_FALSE(fs::exists(root_ / "copy"));
}
