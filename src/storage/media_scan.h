// The media scan `mediascan`: a report in "media_scan.md" of large duplicate files, packages,
// archives, documents, audio files and shell scripts in the user's shared storage.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/media_kinds.h"

namespace tidyd {

// Requested kinds (the words of the "KINDS\t" line).
enum MediaRequest : unsigned {
  kWantDup = 1u << 0, kWantApk = 1u << 1, kWantZip = 1u << 2, kWantDoc = 1u << 3,
  kWantAud = 1u << 4, kWantSh = 1u << 5, kWantAndApk = 1u << 6, kWantAndZip = 1u << 7,
  kWantAndAud = 1u << 8,
};
unsigned parse_media_request(std::string_view file_text);

struct MediaRecord {
  std::string path;  // below the scanned root
  uint64_t size = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  int64_t mtime = 0;
  MediaKind kind = MediaKind::None;
  unsigned sections = 0;  // kWant* bits of the sections it is listed in (kWantApk .. kWantSh, kWantDup)
};

// Walks `root_host` (a host directory) for the requested kinds. False when it cannot be opened.
bool scan_media(const std::string& root_host, unsigned want, std::vector<MediaRecord>& out);

// The result text ("STATUS\tdone\n" and the sections); `shown_root` prefixes every path.
std::string media_result(std::vector<MediaRecord>& records, unsigned want, const std::string& root_host,
                         std::string_view shown_root);

// The task entry: 0, or -1 when the root cannot be opened or the result cannot be written.
int run_media_scan();

}  // namespace tidyd
