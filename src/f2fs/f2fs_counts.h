// The F2FS figures of the control protocol and the status report.
#pragma once

#include <string>

#include "f2fs/f2fs_device.h"

namespace tidyd {

// The data partition's dirty counts: the bound node when it reads, else a fresh discovery;
// both 0 when there is no F2FS data partition.
F2fsCounts f2fs_counts();

// "F2FS_DIRTY_BLOCKS n\nF2FS_DIRTY_SEGMENTS n\n" (the F2FS_COUNTS reply).
std::string f2fs_counts_reply();

// The same two lines for the full status report, or "" when the task switch "清理脏块" reads off.
std::string f2fs_report_lines();

}  // namespace tidyd
