// The recycle bin: removed entries kept for 48 hours in a directory of the data partition, with
// one SQLite row each, restorable per package.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

struct RecycleBatchState;  // defined by the recycle bin

// One cleaning run's batch: entries moved while it is current are committed together at close.
struct RecycleBatch {
  RecycleBatchState* state = nullptr;
};

// Opens the batch only when "回收站" is on; on success it becomes the current batch.
bool open_batch(RecycleBatch& batch);
// Clears the current batch (if it is this one) and commits its records.
void close_batch(RecycleBatch& batch);
// The batch remove_entry sends entries to, or null.
RecycleBatch* current_batch();
// Moves one entry (dirfd + name, origin = its full device path) into the bin.
bool recycle_entry(RecycleBatch& batch, int dirfd, const char* name, std::string_view origin,
                   unsigned char d_type);

// Control replies.
std::string recycle_list_reply();                     // "RECYCLE"
std::string recycle_restore_reply(std::string_view pkg);  // "RECYCLE_RESTORE "
std::string recycle_purge_reply(std::string_view pkg);    // "RECYCLE_PURGE "

}  // namespace tidyd
