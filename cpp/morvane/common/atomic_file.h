// Replace-on-commit files: content goes to a temporary file beside the target, which takes the
// target's name only once it is complete, so readers see the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.
#pragma once

#include <string>

namespace morvane {

class AtomicFileReplace {
  public:
    // A target that is a symbolic link stays one: the file it names (followed to the end of a
    // chain of links, and possibly not there yet) is the one replaced, in that file's own folder.
    // Creates "<file>.tmp-<16 hex digits>" in that folder, new (never an existing file nor the
    // target of a planted link), readable by its owner only and locked while this object holds
    // it, and removes the temporary files of the same file that no live writer holds (left by
    // runs that were killed). Throws std::system_error with the errno of the refused step.
    explicit AtomicFileReplace(const std::string &target);
    AtomicFileReplace(const AtomicFileReplace &) = delete;
    AtomicFileReplace &operator=(const AtomicFileReplace &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFileReplace();

    const std::string &temp_path() const { return temp_; }
    // The file replaced: the target, or the file its links lead to.
    const std::string &target() const { return target_; }
    // The open temporary file, for writing (owned here, closed by commit() and discard()).
    int fd() const { return fd_; }

    // For a writer that has moved a finished file of its own onto temp_path() (a download):
    // holds that file from now on as the created one was held, and commit() keeps its
    // permissions. Throws std::system_error when the name holds no regular file, or one that
    // another run's cleanup is taking.
    void hold_moved_file();

    // Gives the temporary file the target's permissions (those of a new file for a new target),
    // flushes it to disk and renames it over the target. Throws std::system_error (the temporary
    // file is removed) when a step fails or the temporary name no longer holds the file held here.
    void commit();
    // Removes the temporary file now (no error if it does not exist).
    void discard() noexcept;

  private:
    std::string target_, temp_;
    int fd_ = -1;
    bool moved_ = false;
    bool committed_ = false;
};

}  // namespace morvane
