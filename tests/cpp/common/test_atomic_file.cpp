// Replace-on-commit files: the target changes only on commit, and no temporary file survives.
#include "morvane/common/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t entries(const fs::path &dir) {
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

TEST(AtomicFileReplace, TargetChangesOnlyOnCommit) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path target = dir / "model.pkl";
    std::ofstream(target) << "old";
    {
        morvane::AtomicFileReplace r(target.string());
        std::ofstream(r.temp_path()) << "half";
        EXPECT_EQ(read(target), "old");
    }  // abandoned: the old file stays, the temporary one goes
    EXPECT_EQ(read(target), "old");
    EXPECT_EQ(entries(dir), 1u);
    {
        morvane::AtomicFileReplace r(target.string());
        std::ofstream(r.temp_path()) << "new";
        r.commit();
    }
    EXPECT_EQ(read(target), "new");
    EXPECT_EQ(entries(dir), 1u);
    morvane::AtomicFileReplace never_written((dir / "x").string());
    EXPECT_THROW(never_written.commit(), std::system_error);
    fs::remove_all(dir);
}
