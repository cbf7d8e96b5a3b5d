// Path rules of the training-tree walk and the nearest-neighbour mask transform.
#include "morvane/padim/mvtec_dataset.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Checks the path helpers against tables of POSIX results, the mask transform against
// hand-computed pixels, and the folder listing against a small tree on disk. The listing runs
// twice over the same files, with and without a sort key, so the two orders can be told apart.
// That test makes its own folder under /tmp and removes it at the end, files before folders.
struct JoinCase {
    std::string a, b, joined;
};

class JoinPath : public ::testing::TestWithParam<JoinCase> {};

// Results of posixpath.join for the same pairs.
INSTANTIATE_TEST_SUITE_P(Table, JoinPath,
                         ::testing::Values(JoinCase{"root", "rfid", "root/rfid"},
                                           JoinCase{"root/", "rfid", "root/rfid"},
                                           JoinCase{"", "rfid", "rfid"},
                                           JoinCase{"root", "/abs", "/abs"},
                                           JoinCase{"root", "", "root/"},
                                           JoinCase{"/", "x", "/x"}));

TEST_P(JoinPath, FollowsPosixJoin) {
    EXPECT_EQ(morvane::padim::join_path(GetParam().a, GetParam().b), GetParam().joined);
}

struct StemCase {
    std::string path, stem;
};

class PathStem : public ::testing::TestWithParam<StemCase> {};

// Results of os.path.splitext(os.path.basename(p))[0].
INSTANTIATE_TEST_SUITE_P(Table, PathStem,
                         ::testing::Values(StemCase{"a/b/000.png", "000"}, StemCase{"a/.png", ".png"},
                                           StemCase{"a/a.b.png", "a.b"}, StemCase{"._a.png", "._a"},
                                           StemCase{"x/..png", "..png"}, StemCase{"x.d/noext", "noext"},
                                           StemCase{"dir/", ""}));

TEST_P(PathStem, FollowsPosixSplitext) {
    EXPECT_EQ(morvane::padim::path_stem(GetParam().path), GetParam().stem);
}

TEST(TransformMask, GreyMaskIsScaledToUnitRangeOnOneChannel) {
    // Row by row the mask is 0, 255 above 51, 102; four different values make a swapped row or
    // column visible.
    const std::vector<std::uint8_t> grey = {0, 255, 51, 102};  // 2 x 2
    const at::Tensor t = morvane::padim::transform_mask(grey.data(), 2, 2, 1,
                                                        morvane::padim::MaskSample::UInt8, 4);
    ASSERT_EQ(t.sizes(), (at::IntArrayRef{1, 4, 4}));
    ASSERT_EQ(t.scalar_type(), at::kFloat);
    // Upscaling by 2 repeats each pixel over a 2 x 2 cell.
    EXPECT_FLOAT_EQ(t[0][0][0].item<float>(), 0.f);
    // Output row 1, column 3 halves to source row 0, column 1, which holds 255.
    EXPECT_FLOAT_EQ(t[0][1][3].item<float>(), 1.f);
    // Output row 3, column 0 halves to source row 1, column 0, which holds 51.
    EXPECT_FLOAT_EQ(t[0][3][0].item<float>(), 51.f / 255.f);
    EXPECT_FLOAT_EQ(t[0][2][2].item<float>(), 102.f / 255.f);
}

TEST(TransformMask, ChannelsComeFirstAndWideSamplesKeepTheirValues) {
    const std::vector<std::uint8_t> rgb = {10, 20, 30, 40, 50, 60};  // 2 x 1, RGB
    const at::Tensor t = morvane::padim::transform_mask(rgb.data(), 2, 1, 3,
                                                        morvane::padim::MaskSample::UInt8, 2);
    ASSERT_EQ(t.sizes(), (at::IntArrayRef{3, 2, 2}));
    // The second pixel is 40, 50, 60, interleaved. Finding 60 in channel 2 shows that the channel
    // axis was moved to the front rather than the bytes merely reshaped.
    EXPECT_FLOAT_EQ(t[2][1][1].item<float>(), 60.f / 255.f);

    // Neither value fits in 8 or 16 unsigned bits, so a narrowing or a division by 255 on the
    // Int32 path would change them.
    const std::vector<std::int32_t> wide = {-5, 70000};
    const at::Tensor i = morvane::padim::transform_mask(wide.data(), 2, 1, 1,
                                                        morvane::padim::MaskSample::Int32, 2);
    ASSERT_EQ(i.scalar_type(), at::kInt);
    EXPECT_EQ(i[0][0][0].item<int>(), -5);
    EXPECT_EQ(i[0][1][1].item<int>(), 70000);

    // A set Bool sample is stored here as byte 255 and must come out as 1.
    const std::vector<std::uint8_t> bits = {0, 255};
    const at::Tensor b = morvane::padim::transform_mask(bits.data(), 2, 1, 1,
                                                        morvane::padim::MaskSample::Bool, 2);
    EXPECT_FLOAT_EQ(b[0][1][1].item<float>(), 1.f);
}

// Type folders and images follow the sort key, not the bytes: here bytes from 0x80 up stand for
// the code points U+DC80..U+DCFF, which come after "\xc3\xa9" taken as U+00E9.
TEST(ListDatasetFolder, NamesFollowTheSortKey) {
    // mkdtemp writes the unique suffix over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/mvtec-order-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string train = root + "/rfid/train";
    // mkdir creates one level at a time, so the list runs from parent to child.
    for (const std::string &dir : {root + "/rfid", train, train + "/good"}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // The files are created in an order that matches neither expected listing, so creation order
    // cannot pass for sorting.
    const std::vector<std::string> names = {"\xc3\xa9.png", "\x80.png", "a.png"};
    for (const std::string &name : names) std::fclose(std::fopen((train + "/good/" + name).c_str(), "w"));
    const auto key = [](const std::string &name) {
        std::u32string points;
        for (std::size_t i = 0; i < name.size(); ++i) {
            const auto b = static_cast<unsigned char>(name[i]);
            if (b == 0xc3 && i + 1 < name.size()) {
                // For the bytes c3 a9 this gives 0xc0 | 0x29 = 0xe9. The pre-increment consumes
                // the second byte, which would otherwise be added again as a point of its own.
                points.push_back(0xc0 | (static_cast<unsigned char>(name[++i]) & 0x3f));
            } else {
                // ASCII maps to itself; a lone 0x80 becomes 0xdc80 and so sorts after 0xe9.
                points.push_back(b < 0x80 ? b : 0xdc00 + b);
            }
        }
        return points;
    };
    const auto keyed = morvane::padim::list_dataset_folder(root, "rfid", true, key);
    const auto bytewise = morvane::padim::list_dataset_folder(root, "rfid", true);
    const std::string good = train + "/good/";
    EXPECT_EQ(keyed.x, (std::vector<std::string>{good + "a.png", good + "\xc3\xa9.png", good + "\x80.png"}));
    // Without a key the first bytes decide: 0x80 is below 0xc3, which swaps the last two names.
    EXPECT_EQ(bytewise.x, (std::vector<std::string>{good + "a.png", good + "\x80.png", good + "\xc3\xa9.png"}));
    for (const std::string &name : names) std::remove((good + name).c_str());
    // rmdir takes only empty folders, hence the files first and then the folders from the deepest
    // up.
    for (const std::string &dir : {train + "/good", train, root + "/rfid", root}) rmdir(dir.c_str());
}

TEST(ListDatasetFolder, MissingPhaseFolderReportsItsErrno) {
    // A try block is used because the fields of the exception are compared, which EXPECT_THROW
    // alone does not allow.
    try {
        morvane::padim::list_dataset_folder("/nonexistent-root", "rfid", true);
        FAIL() << "no error";
    } catch (const morvane::padim::FolderListingError &e) {
        EXPECT_EQ(e.error_number, ENOENT);
        EXPECT_EQ(e.path, "/nonexistent-root/rfid/train");
    }
}

}  // namespace
