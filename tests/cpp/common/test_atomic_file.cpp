// Replace-on-commit files: the target changes only on commit, and no temporary file survives.
#include "morvane/common/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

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
    morvane::AtomicFileReplace lost((dir / "x").string());
    fs::remove(lost.temp_path());
    EXPECT_THROW(lost.commit(), std::system_error);
    fs::remove_all(dir);
}

TEST(AtomicFileReplace, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path target = dir / "model.pkl", victim = dir / "victim";
    std::ofstream(victim) << "victim";
    // The names an earlier version used, and a guess at a random one: none is taken.
    for (const std::string suffix : {".tmp-" + std::to_string(::getpid()) + "-0", std::string(".tmp-0")})
        fs::create_symlink(victim, dir / ("model.pkl" + suffix));
    std::string first;
    {
        morvane::AtomicFileReplace r(target.string());
        first = r.temp_path();
        EXPECT_EQ(fs::symlink_status(r.temp_path()).type(), fs::file_type::regular);
        EXPECT_EQ(fs::status(r.temp_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const std::string content = "new";
        ASSERT_EQ(::write(r.fd(), content.data(), content.size()), ssize_t(content.size()));
        r.commit();
    }
    morvane::AtomicFileReplace second(target.string());
    EXPECT_NE(second.temp_path(), first);
    second.discard();
    EXPECT_EQ(read(victim), "victim");
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(read(target), "new");
    // A new target gets a new file's permissions, a replaced one keeps its own.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        morvane::AtomicFileReplace r(target.string());
        r.commit();
    }
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A download moved onto the temporary name keeps the mode its maker gave it.
    const fs::path download = dir / "download";
    std::ofstream(download) << "fetched";
    fs::permissions(download, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove(target);
    {
        morvane::AtomicFileReplace r(target.string());
        fs::rename(download, r.temp_path());
        r.commit();
    }
    EXPECT_EQ(read(target), "fetched");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir);
}

TEST(AtomicFileReplace, StaleTemporariesOfEarlierRunsAreRemoved) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-stale-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path target = dir / "model.pkl";
    const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char *name : {"model.pkl.tmp-killed", "model.pkl.tmp-live", "other.pkl.tmp-killed", "model.pkl.tmp-"})
        std::ofstream(dir / name) << "x";
    fs::create_symlink(dir / "model.pkl.tmp-killed", dir / "model.pkl.tmp-link");
    for (const char *name : {"model.pkl.tmp-killed", "other.pkl.tmp-killed", "model.pkl.tmp-"})
        fs::last_write_time(dir / name, hour_ago);
    {
        morvane::AtomicFileReplace r(target.string());
        r.commit();
    }
    EXPECT_FALSE(fs::exists(dir / "model.pkl.tmp-killed"));
    // Another live run's file, another target's, a link, and the bare prefix stay.
    for (const char *name : {"model.pkl.tmp-live", "other.pkl.tmp-killed", "model.pkl.tmp-"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / "model.pkl.tmp-link"));
    EXPECT_EQ(entries(dir), 5u);
    fs::remove_all(dir);
}
