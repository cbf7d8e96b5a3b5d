// Replace-on-commit files: content goes to a temporary file beside the target, which takes the
// target's name only once it is complete, so readers see the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.
#pragma once

#include <string>

namespace morvane {

class AtomicFileReplace {
  public:
    // Creates "<target>.tmp-<random>" in the target's folder, new (never an existing file nor the
    // target of a planted link) and readable by its owner only, and removes this user's temporary
    // files of the same target left by runs killed before this process started. Throws
    // std::system_error when the file cannot be created.
    explicit AtomicFileReplace(std::string target);
    AtomicFileReplace(const AtomicFileReplace &) = delete;
    AtomicFileReplace &operator=(const AtomicFileReplace &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFileReplace();

    const std::string &temp_path() const { return temp_; }
    const std::string &target() const { return target_; }
    // The open temporary file, for writing (owned here, closed by commit() and discard()).
    int fd() const { return fd_; }

    // Gives the temporary file the target's permissions (those of a new file for a new target;
    // a file that a writer moved onto the temporary name keeps its own), flushes it to disk and
    // renames it over the target. Throws std::system_error (the temporary
    // file is removed) when a step fails or the temporary name no longer holds a regular file.
    void commit();
    // Removes the temporary file now (no error if it does not exist).
    void discard() noexcept;

  private:
    std::string target_, temp_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace morvane
