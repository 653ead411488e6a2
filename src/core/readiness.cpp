/*
 * Probes the fixed directories by opening each one's host path, stopping at the first success and
 * logging only when none opens.
 */
#include "core/readiness.h"

#include <fcntl.h>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/paths.h"

namespace tidyd {

bool storage_ready() {
  for (std::string_view d : paths::kReadyDirs) {
    Fd fd(open_dir_at(AT_FDCWD, paths::host(d).c_str(), false));
    if (fd) return true;
  }
  log_line(paths::kNotReadyLine);
  return false;
}

}  // namespace tidyd
