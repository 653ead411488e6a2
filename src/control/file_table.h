// The daemon's own files as the protocol knows them: short name, path, and whether a request may
// replace the file.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

struct DaemonFile {
  std::string_view name;
  std::string_view path;
  bool replaceable;
  bool binary;  // may hold NUL bytes
};

// Null when the name is not in the table.
const DaemonFile* find_daemon_file(std::string_view name);

// READ_FILE / READ_FILES replies.
std::string read_file_reply(std::string_view name);
std::string read_files_reply(std::string_view names);

// UPLOAD: the whole request ("UPLOAD name n\n" + payload). "UPDATED\n" or "INVALID_SET\n".
std::string upload_reply(std::string_view request);

}  // namespace tidyd
