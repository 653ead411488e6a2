// The removal primitive of every cleaning task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tidyd {

// Removes one matched entry, or hands it to the current recycle batch when one is open.
// `full_path` is the entry's device path (may be empty when not kept).
bool remove_entry(int dirfd, const char* name, std::string_view full_path, unsigned char d_type);
// Deletes a file (with a database's -journal/-wal/-shm companions) or, for a directory, the tree.
bool remove_file(int dirfd, const char* name, unsigned char d_type);
// Deletes a directory tree without recursion, without following links and without leaving the
// mount of the directory's parent.
bool remove_tree(int dirfd, const char* name);
// Test seam: called when a tree removal closes the descriptor of the folder at `depth` (0 is the
// removed folder) to stay within its descriptor budget; the folder is reopened later through
// ".." of its child and checked to be the same.
void set_tree_frame_closed_hook_for_test(void (*hook)(size_t depth));
// The mount a directory descriptor lies on (the device where the kernel has no mount ids).
uint64_t mount_id_of(int fd);

}  // namespace tidyd
