// File-system steps of the recycle bin: opening and creating its directories, copying an entry
// across file systems without following links, and moving an entry without replacing another.
#pragma once

#include <sys/types.h>

#include <cerrno>

#include <string_view>

#include "core/fd.h"

namespace tidyd::recycle {

// Opens a device path as a directory (host-mapped); invalid on failure.
Fd open_dir_path(std::string_view device_path);

// Given as the mode of make_dirs_open: each folder made takes the owner, group and mode of the
// folder it is made in (inside shared storage, apps reach files through a daemon that checks them).
inline constexpr mode_t kModeOfAncestor = static_cast<mode_t>(-1);

// copy_entry's answer when a tree holds a special file (a FIFO, socket or device node) that the
// copy could not recreate: the tree is left where it was rather than losing it.
inline constexpr int kSpecialNotCopied = EPERM;

// Creates a device-path directory with its missing parents (each with `mode`), then opens it.
// Components are entered without following links, so a link an app planted in the way cannot
// send the bin's writes elsewhere; init's root view, as the first step, and links in directories
// no app can write to (the system's own, such as /data/user/0) are taken.
Fd make_dirs_open(std::string_view device_path, mode_t mode);

// Copies the entry `src_name` of `src_dir` to `dst_name` of `dst_dir`, which must not exist:
// a regular file with its data; a symbolic link recreated; a directory created private and
// filled the same way, never through a link; FIFOs, sockets and device nodes inside a tree
// recreated. Each copy keeps owner, mode, times, every extended attribute (the SELinux label
// included) and the file flags that do not forbid its removal. Returns 0 or an errno value
// (EEXIST when `dst_name` exists); a failed copy leaves nothing behind.
int copy_entry(int src_dir, const char* src_name, int dst_dir, const char* dst_name);

enum class MoveResult {
  Moved,       // the entry is at its destination and gone from its source
  SourceLeft,  // a directory copied across file systems whose source could not all be removed
  Exists,      // the destination name is taken
  Failed,
};

// Moves an entry to a name that must not exist: a rename, or across file systems a copy and
// then the removal of the source (a file whose source stays is not moved).
MoveResult move_entry(int src_dir, const char* src_name, int dst_dir, const char* dst_name);

// Renames without replacing (EEXIST when taken), with a checked plain rename where the kernel
// has no RENAME_NOREPLACE. Returns 0 or an errno value.
int rename_noreplace(int src_dir, const char* src_name, int dst_dir, const char* dst_name);

// Deletes an entry of any kind (a directory with its tree). True when it is gone.
bool delete_entry(int dir, const char* name);

}  // namespace tidyd::recycle
