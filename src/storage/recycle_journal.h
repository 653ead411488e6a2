// The journal of an open batch: each shard appends the record of an item to its own file before
// the item moves, so that a process that dies before the commit leaves every moved item findable.
// A journal file is locked while its batch lives; the next opening of the store replays the
// unlocked ones and removes them.
#pragma once

#include <functional>
#include <string_view>

#include "core/fd.h"
#include "storage/recycle_store.h"

namespace tidyd::recycle {

// A copy across file systems is made under the item id plus this suffix and renamed when
// complete, so an interrupted copy is never taken for an item.
inline constexpr std::string_view kPartSuffix = ".part";

struct JournalRecord {
  std::string_view id;  // 16 characters
  long long ts = 0;
  long long bytes = 0;
  bool is_dir = false;
  std::string_view origin;
};

// Creates and locks a new journal file in the journal directory.
Fd journal_create(int journal_dir, const char* name);
// Appends an item's record, or the cancellation of a record whose move did not happen.
bool journal_append(int fd, const JournalRecord& r);
bool journal_cancel(int fd, std::string_view id);
// Calls `fn` for every record of a journal's content that was not cancelled, in order. A torn
// last record (the process died while writing it) is ignored: its move had not begun.
void journal_parse(std::string_view data, const std::function<void(const JournalRecord&)>& fn);

// Records the items of every journal no live batch holds (skipping those whose item is not in
// the bin, dropping partial copies), then removes those journals. The caller holds the store.
void replay_journals(StoreHandle& store);

}  // namespace tidyd::recycle
