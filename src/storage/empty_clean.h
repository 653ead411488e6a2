// Empty files and folders: zero-length regular files and the folders left empty once they are
// gone, below one directory that itself always stays.
#pragma once

#include <string>
#include <string_view>

#include "storage/exclusion_set.h"

namespace tidyd {

struct EmptyCounts {
  int files = 0;
  int dirs = 0;
};

// Below this depth nothing is read: the directory there counts as not empty.
inline constexpr int kEmptyMaxDepth = 50;

// Cleans the directory at device path `dir` (never removed itself) at `depth`; true when it is
// empty afterwards. Removals go to the current recycle batch when one is open.
bool clean_empty(std::string_view dir, EmptyCounts& counts, const ExclusionSet& exclusions,
                 int depth = 0);

// Test seam: called with a folder's device path after it was found empty, before it goes.
void set_before_folder_removal_for_test(void (*hook)(const std::string& device_path));

// The task entry of "empty"; always 0.
int run_empty_task();

}  // namespace tidyd
