// The figures that decide how much work a database is worth, in normal and in extra mode.
#pragma once

#include <cstdint>

namespace tidyd::dbopt {

inline constexpr int64_t kMiB = 1024 * 1024;
inline constexpr int64_t kKiB = 1024;

struct Thresholds {
  int64_t window_min;            // mid-size window on the file size, both ends included
  int64_t window_max;
  int64_t incremental_trigger;   // free bytes of an incremental auto-vacuum database
  int64_t incremental_amount;    // bytes freed per run
  int64_t full_free_bytes;       // full vacuum of a database without auto-vacuum ...
  int64_t full_share_percent;    // ... when the freelist is also this share of all pages
  int64_t estimate_bytes;        // table estimate: reclaimable bytes ...
  int64_t estimate_share_percent;  // ... and their share of the database
};

inline constexpr Thresholds kNormal{8 * kMiB, 32 * kMiB, 64 * kKiB, 16 * kMiB,
                                    1 * kMiB, 8,          4 * kMiB,  25};
inline constexpr Thresholds kExtra{8 * kMiB, 64 * kMiB, 16 * kKiB, 64 * kMiB,
                                   256 * kKiB, 3,         2 * kMiB,  15};

// Largest database whose VACUUM builds its copy in memory rather than in a temporary file.
inline constexpr int64_t kVacuumInMemoryMax = 64 * kMiB;

// A full VACUUM locks the database for a time that grows with its size (bench/database.sh:
// about 0.3 s at 64 MiB and over 1 s at 256 MiB on a desktop disk, and phone flash is slower), and
// the app that owns it fails once its busy time-out passes. A larger database is vacuumed only
// while no process of its app runs.
inline constexpr int64_t kBusyVacuumMaxBytes = 64 * kMiB;

inline const Thresholds& thresholds(bool extra) { return extra ? kExtra : kNormal; }

inline bool in_window(const Thresholds& t, int64_t size) {
  return size >= t.window_min && size <= t.window_max;
}

}  // namespace tidyd::dbopt
