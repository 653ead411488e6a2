// The recycle bin: removed entries kept for 48 hours in a directory of the data partition, with
// one SQLite row each, restorable per package.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

struct RecycleBatchState;  // defined by the recycle bin

// One cleaning run's handle on the process-wide batch. Runs that overlap share one batch: the
// first open starts it, the last close commits it, so no run's removals fall outside a batch.
// A handle dropped while joined closes itself.
struct RecycleBatch {
  RecycleBatch() = default;
  RecycleBatch(const RecycleBatch&) = delete;
  RecycleBatch& operator=(const RecycleBatch&) = delete;
  ~RecycleBatch();
  RecycleBatchState* state = nullptr;  // set while this handle holds the batch open
};

// Opens the batch only when "回收站" is on; on success it becomes the current batch. When the
// bin is on but its store cannot be used, the batch opens refusing every entry (the run removes
// nothing) and the reason is logged.
bool open_batch(RecycleBatch& batch);
// Clears the current batch (if it is this one) and commits its records. Returns how many of the
// entries the runs counted went back to their places because the bin could not record them.
unsigned close_batch(RecycleBatch& batch);
// The batch remove_entry sends entries to, or null.
RecycleBatch* current_batch();
// Moves one entry (dirfd + name, origin = its full device path) into the bin.
bool recycle_entry(RecycleBatch& batch, int dirfd, const char* name, std::string_view origin,
                   unsigned char d_type);

// Control replies. The package name "-" stands for the items that belong to no package.
std::string recycle_list_reply();                         // "RECYCLE"
std::string recycle_restore_reply(std::string_view pkg);  // "RECYCLE_RESTORE "
std::string recycle_purge_reply(std::string_view pkg);    // "RECYCLE_PURGE "

// Test seams: the wall clock of batches, expiry and the sweep (null: the real clock), and
// forgetting the open database (after a test points the device root elsewhere).
void recycle_set_clock_for_test(long long (*wall_seconds)());
void recycle_reset_for_test();

}  // namespace tidyd
