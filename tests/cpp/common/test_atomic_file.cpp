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

// Drives AtomicFileReplace on real files in a folder of its own per test, named by process id
// under the temporary directory. The tests write through temp_path() or fd(), then commit, discard
// or simply leave the scope, and look at what the folder holds afterwards: content, file type,
// permission bits and number of entries. A file that cannot be opened reads as an empty string, so
// a missing target shows up as a content mismatch. The folder is removed on the last line of each
// test, so a failed ASSERT leaves it behind.
std::string read(const fs::path &p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Links count as entries too, so a leftover temporary raises the number whatever its type.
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
        // The unnamed stream is closed at the end of the statement, so the bytes have reached the
        // file before anything reads or commits it.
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
    // With its temporary gone, commit has nothing to put in place and must report that by
    // throwing, not return as if the target had been written.
    fs::remove(lost.temp_path());
    EXPECT_THROW(lost.commit(), std::system_error);
    fs::remove_all(dir);
}

TEST(AtomicFileReplace, PlantedLinkAtTheTemporaryNameIsNeverFollowed) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-link-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The links planted below lead to victim, so a write that went through one of them would
    // change its text.
    const fs::path target = dir / "model.pkl", victim = dir / "victim";
    std::ofstream(victim) << "victim";
    // The names an earlier version used, and a guess at a random one: none is taken.
    for (const std::string suffix : {".tmp-" + std::to_string(::getpid()) + "-0", std::string(".tmp-0")})
        fs::create_symlink(victim, dir / ("model.pkl" + suffix));
    std::string first;
    {
        morvane::AtomicFileReplace r(target.string());
        first = r.temp_path();
        // symlink_status does not follow links: a link at the temporary name would show as a
        // symlink here, while status would report the regular file behind it.
        EXPECT_EQ(fs::symlink_status(r.temp_path()).type(), fs::file_type::regular);
        // While being written the file is open to its owner alone (0600); the final mode is
        // checked after the commit.
        EXPECT_EQ(fs::status(r.temp_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        const std::string content = "new";
        ASSERT_EQ(::write(r.fd(), content.data(), content.size()), ssize_t(content.size()));
        r.commit();
    }
    morvane::AtomicFileReplace second(target.string());
    // The first name is free again after its commit, yet it must not come back.
    EXPECT_NE(second.temp_path(), first);
    second.discard();
    EXPECT_EQ(read(victim), "victim");
    EXPECT_EQ(fs::symlink_status(target).type(), fs::file_type::regular);
    EXPECT_EQ(read(target), "new");
    // A new target gets a new file's permissions, a replaced one keeps its own.
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask can be read only by setting it, so the next line puts the old one back. With a mask
    // of 022 the expected mode is 0666 & ~022 = 0644.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    // 0640 is not what a new file gets under a mask of 022 (0644), so finding it after the commit
    // shows it was taken from the replaced file.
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
    // Without a target there is no old mode to keep, so the 0600 found at the end can only come
    // from the download.
    fs::remove(target);
    {
        morvane::AtomicFileReplace r(target.string());
        fs::rename(download, r.temp_path());
        // The rename put a different file under the temporary name, so r has to take hold of that
        // one before commit.
        r.hold_moved_file();
        r.commit();
    }
    EXPECT_EQ(read(target), "fetched");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir);
}

TEST(AtomicFileReplace, OnlyTemporariesNoLiveWriterHoldsAreRemoved) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-stale-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path target = dir / "model.pkl";
    // A temporary's name ends in 16 lowercase hex digits. The look-alikes below each miss by one
    // thing: other text, no digits, capitals, a 17th digit, or another target's name.
    const std::string killed = "model.pkl.tmp-00000000deadbeef";
    // A killed run's file; the user's own files that only look alike; another target's.
    for (const std::string name : {killed, std::string("model.pkl.tmp-notes.txt"), std::string("model.pkl.tmp-"),
                                   std::string("model.pkl.tmp-00000000DEADBEEF"), std::string("model.pkl.tmp-00000000deadbeef0"),
                                   std::string("other.pkl.tmp-00000000deadbeef")})
        std::ofstream(dir / name) << "x";
    // This name has the right form, but it belongs to a link. Once the killed file is gone the
    // link dangles, which is why the later check uses is_symlink: exists would follow it and say
    // no.
    fs::create_symlink(dir / killed, dir / "model.pkl.tmp-00000000deadbee0");
    {
        // A live writer of the same target, and then a second one: each keeps its file.
        morvane::AtomicFileReplace first(target.string());
        ASSERT_EQ(::write(first.fd(), "first", 5), 5);
        // Creating a writer is enough to clear the killed run's file; no commit is needed.
        EXPECT_FALSE(fs::exists(dir / killed));
        {
            morvane::AtomicFileReplace second(target.string());
            // The second writer clears leftovers as well, and first's file has a matching name;
            // only its being held keeps it.
            EXPECT_TRUE(fs::exists(first.temp_path()));
            second.commit();
        }
        EXPECT_TRUE(fs::exists(first.temp_path()));
        // The second writer has already put an empty file at the target, so the last commit wins
        // and the text becomes "first".
        first.commit();
    }
    EXPECT_EQ(read(target), "first");
    for (const char *name : {"model.pkl.tmp-notes.txt", "model.pkl.tmp-", "model.pkl.tmp-00000000DEADBEEF",
                             "model.pkl.tmp-00000000deadbeef0", "other.pkl.tmp-00000000deadbeef"})
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_symlink(dir / "model.pkl.tmp-00000000deadbee0"));
    // Seven entries: the target, the five look-alikes and the link.
    EXPECT_EQ(entries(dir), 7u);
    fs::remove_all(dir);
}

TEST(AtomicFileReplace, ALinkStaysALinkAndItsFileIsReplacedInItsOwnFolder) {
    const fs::path dir = fs::temp_directory_path() / ("atomic-linked-" + std::to_string(::getpid()));
    fs::create_directories(dir / "models");
    fs::create_directories(dir / "out");
    const fs::path file = dir / "models" / "model.pkl";
    std::ofstream(file) << "old";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    // out/model.pkl -> out/hop (relative) -> models/model.pkl (absolute); out/new.pkl dangles.
    fs::create_symlink(file, dir / "out" / "hop");
    fs::create_symlink("hop", dir / "out" / "model.pkl");
    // Relative links count from the folder that holds them, here out, so this one names
    // models/new.pkl, which does not exist yet.
    fs::create_symlink("../models/new.pkl", dir / "out" / "new.pkl");
    for (const char *name : {"model.pkl", "new.pkl"}) {
        morvane::AtomicFileReplace r((dir / "out" / name).string());
        // The temporary must lie beside the file at the end of the chain: a rename works only
        // within one file system, and one onto the name in out would replace the link itself.
        EXPECT_TRUE(fs::equivalent(fs::path(r.temp_path()).parent_path(), dir / "models"));
        // Three bytes of each name are written, so the files end up holding "mod" and "new".
        ASSERT_EQ(::write(r.fd(), name, 3), 3);
        r.commit();
    }
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "model.pkl"));
    EXPECT_TRUE(fs::is_symlink(dir / "out" / "new.pkl"));
    EXPECT_EQ(read(file), "mod");
    EXPECT_EQ(read(dir / "models" / "new.pkl"), "new");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(entries(dir / "models"), 2u);
    // The three links hop, model.pkl and new.pkl, and no temporary beside them.
    EXPECT_EQ(entries(dir / "out"), 3u);
    // A loop of links is refused as the system refuses it.
    fs::create_symlink("loop", dir / "out" / "loop");
    // The constructor itself has to fail, as it resolves the links; the error is caught by hand to
    // compare its code.
    try {
        morvane::AtomicFileReplace r((dir / "out" / "loop").string());
        ADD_FAILURE() << "no error";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    fs::remove_all(dir);
}
