// Output-folder and file helpers: create, empty and copy, with the operating system's errors.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace morvane::evaluation {

// Failures carry the errno and the path the system call refused, as
// std::filesystem::filesystem_error (code() in the generic category, path1(), path2()).

// Source and target name one file: nothing is written.
class SameFileError : public std::runtime_error {
public:
    SameFileError(std::filesystem::path source, std::filesystem::path target);
    const std::filesystem::path &source() const { return source_; }
    const std::filesystem::path &target() const { return target_; }

private:
    std::filesystem::path source_, target_;
};

// A tree removal asked to go through a symbolic link: the link and its folder stay.
class SymlinkTreeError : public std::runtime_error {
public:
    explicit SymlinkTreeError(const std::filesystem::path &path);
};

// An emptying of the root folder, however the path spells it: refused before anything is
// touched.
class RootFolderError : public std::runtime_error {
public:
    explicit RootFolderError(std::filesystem::path path);
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A copy from or onto a named pipe, which would wait for a writer or reader forever: nothing
// is opened.
class SpecialFileError : public std::runtime_error {
public:
    explicit SpecialFileError(std::filesystem::path path);
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// True when anything the path leads to exists (a dangling link counts as nothing).
bool path_exists(const std::filesystem::path &path);

// Creates the folder with every missing parent, as os.makedirs does: an existing leaf is an
// error (EEXIST), existing parents are not, and "new/." ends once "new" is made.
void make_dirs(const std::filesystem::path &path);

// Removes a folder and everything below it; links inside are removed, never followed.
// A file is refused with ENOTDIR, a link to a folder with SymlinkTreeError. The walk goes
// through open folder descriptors, so a folder swapped for a link while it runs is refused
// (SymlinkTreeError) and nothing outside the tree is ever touched.
void remove_tree(const std::filesystem::path &path);

// Removes everything inside the folder open at `dir_fd`, reaching each entry only through the
// descriptor of the folder that holds it; `path` names that folder in errors.
void remove_entries(int dir_fd, const std::filesystem::path &path);

// Creates the folder unless something already exists at the path.
void make_path_if_not_exist(const std::filesystem::path &path);

// Empties the folder: removes whatever tree is there, then creates it anew. A path that leads
// to the root folder is refused with RootFolderError.
void remove_make_path(const std::filesystem::path &path);

// Copies the content and permission bits of `source` (links followed) to `target`, or into
// `target` under the source's base name when `target` is a folder. Returns the file written.
// A named pipe at either end is refused with SpecialFileError before anything is opened.
std::filesystem::path copy_move_file(const std::filesystem::path &source,
                                     const std::filesystem::path &target);

}  // namespace morvane::evaluation
