// Replace-on-commit files: content goes to a temporary file beside the target, which takes the
// target's name only once it is complete, so readers see the old file or the new one, never a
// torn one, and a failed write leaves the old file in place.
#pragma once

#include <string>

namespace morvane {

class AtomicFileReplace {
  public:
    // Picks "<target>.tmp-<pid>-<n>" in the target's folder; nothing is created yet.
    explicit AtomicFileReplace(std::string target);
    AtomicFileReplace(const AtomicFileReplace &) = delete;
    AtomicFileReplace &operator=(const AtomicFileReplace &) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFileReplace();

    const std::string &temp_path() const { return temp_; }
    const std::string &target() const { return target_; }

    // Flushes the temporary file to disk and renames it over the target. Throws
    // std::system_error (the temporary file is removed) when either step fails.
    void commit();
    // Removes the temporary file now (no error if it does not exist).
    void discard() noexcept;

  private:
    std::string target_, temp_;
    bool committed_ = false;
};

}  // namespace morvane
