// Core of the foreground area without Python: digests, the ONNX declaration reader, matting rules.
#include "morvane/foreground/matting.h"
#include "morvane/foreground/model_files.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace fg = morvane::foreground;

namespace {

// Exercises MD5 digests, the check of a model file against its expected digest, and two matting
// functions on small synthetic input. The digest and model tests write their bytes with write_file
// to a path from temp_path and delete the file at the end. The process id in that path keeps test
// runs going on at the same time from sharing a file. The matting tests build their arrays in
// memory, row by row, with the three colour values of a pixel side by side.
std::string temp_path(const std::string &stem) {
    return ::testing::TempDir() + stem + "." + std::to_string(::getpid());
}

// The unnamed stream is closed at the end of the statement, so the bytes are on file before the
// caller reads them. An existing file is truncated first.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

TEST(Digest, KnownVectors) {
    EXPECT_EQ(fg::md5_hex("", 0), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(fg::md5_hex("abc", 3), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Digest, FileDigestFollowsRewrites) {
    std::string path = temp_path("digest");
    write_file(path, "abc");
    EXPECT_EQ(fg::file_md5(path), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(fg::file_md5(path), "900150983cd24fb0d6963f7d28e17f72");  // remembered
    // The rewrite shrinks the file from 3 bytes to 0, so a remembered digest can be told stale by
    // size even when both writes carry the same timestamp.
    write_file(path, "");
    EXPECT_EQ(fg::file_md5(path), "d41d8cd98f00b204e9800998ecf8427e");
    std::remove(path.c_str());
    EXPECT_THROW(fg::file_md5(path), fg::FileSystemError);
}

TEST(ModelFile, PresentFileIsNotFetchedAndMissingLinkIsAnError) {
    std::string path = temp_path("model");
    write_file(path, "abc");
    EXPECT_FALSE(fg::ensure_model_file(path, "900150983cd24fb0d6963f7d28e17f72", "", "m"));
    // A wrong digest with an empty link raises, and the file on disk has to survive that, which
    // the read below confirms.
    EXPECT_THROW(fg::ensure_model_file(path, "00000000000000000000000000000000", "", "m"),
                 fg::FetchError);
    std::ifstream in(path);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, "abc");
    std::remove(path.c_str());
    std::remove((path + ".lock").c_str());
}

TEST(Matting, TrimapsThatCannotBeSolvedRaise) {
    const int w = 6, h = 5;
    std::vector<double> image(w * h * 3, 0.5);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = double(i % 7) / 7;
    auto trimap_with = [&](auto value_at) {
        std::vector<double> t(w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) t[y * w + x] = value_at(x, y);
        return t;
    };
    struct Case {
        const char *what;
        std::vector<double> trimap;
    } cases[] = {
        {"no background", trimap_with([](int x, int) { return x < 3 ? 1.0 : 0.5; })},
        {"no foreground", trimap_with([](int x, int) { return x < 3 ? 0.0 : 0.5; })},
        {"nothing unknown", trimap_with([](int x, int) { return x < 3 ? 0.0 : 1.0; })},
        {"unknown out of reach", trimap_with([](int x, int y) {
             // Foreground sits only at (0, 0) and the one unknown pixel at (5, 4). Both known
             // kinds and an unknown are present, so none of the three earlier reasons applies.
             return x == 0 && y == 0 ? 1.0 : (x == 5 && y == 4 ? 0.5 : 0.0);
         })},
    };
    for (auto &c : cases)
        EXPECT_THROW(fg::estimate_alpha_cf(image.data(), c.trimap.data(), w, h), fg::MattingError)
            << c.what;
}

TEST(Matting, ForegroundOfAConstantMixIsItsForegroundColour) {
    const int w = 20, h = 12;
    const float F[3] = {0.8f, 0.2f, 0.4f}, B[3] = {0.1f, 0.6f, 0.3f};
    std::vector<float> image(w * h * 3), alpha(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Alpha is 0 up to x = 5, 0.5 at x = 10 and 1 from x = 15 on.
            float a = std::min(1.0f, std::max(0.0f, (x - 5) / 10.0f));
            alpha[y * w + x] = a;
            // At x = 10 the first channel is 0.5 * 0.8 + 0.5 * 0.1 = 0.45.
            for (int c = 0; c < 3; ++c) image[(y * w + x) * 3 + c] = a * F[c] + (1 - a) * B[c];
        }
    std::vector<float> est = fg::estimate_foreground_ml(image.data(), alpha.data(), w, h);
    for (int i = 0; i < w * h; ++i)
        if (alpha[i] > 0.3f)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(est[i * 3 + c], F[c], 0.02) << i;
}
