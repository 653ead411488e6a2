// The task `mediadel`: removes (or moves to the recycle bin) the files the companion app listed
// in "media_del.md", and nothing outside shared storage.
#pragma once

#include <string_view>

namespace tidyd {

struct MediaDeleteCount {
  int removed = 0;
  int refused = 0;  // outside shared storage or refused by the safety screen
};

// Removes every listed path through remove_entry.
MediaDeleteCount delete_listed(std::string_view list);

// The task entry: always 0.
int run_media_delete();

}  // namespace tidyd
