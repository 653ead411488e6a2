#include "storage/media_delete.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "core/fileio.h"
#include "core/lines.h"
#include "core/log.h"
#include "core/paths.h"
#include "storage/clean_report.h"
#include "storage/media_storage.h"
#include "storage/recycle_bin.h"
#include "storage/remove.h"

namespace tidyd {

MediaDeleteCount delete_listed(std::string_view list) {
  MediaDeleteCount count;
  std::string open_dir;  // consecutive lines of one folder share its descriptor
  Fd dir;
  for_each_line(list, [&](std::string_view line, bool) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty()) return true;
    std::string rel = storage_relative(line);
    if (rel.empty()) {
      ++count.refused;
      return true;
    }
    size_t slash = rel.rfind('/');
    std::string parent = rel.substr(0, slash);
    std::string name = rel.substr(slash + 1);
    if (!dir || parent != open_dir) {
      dir = open_storage_dir(parent);
      open_dir = dir ? parent : std::string();
    }
    struct stat st;
    if (!dir || fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (remove_entry(dir.get(), name.c_str(), storage_device_path(rel), DT_UNKNOWN)) ++count.removed;
    return true;
  });
  return count;
}

int run_media_delete() {
  CleaningReport report;
  report_begin(report, paths::kMediaDeleteTitle);
  RecycleBatch batch;
  open_batch(batch);
  std::string list;
  read_file_capped(paths::kMediaDelFile, list);
  MediaDeleteCount c = delete_listed(list);
  report_set_count(report, c.removed);
  close_batch(batch);
  report_end(report);
  if (c.refused > 0) log_line("⚠️" + std::string(paths::kMediaDeleteTitle) + ": 已拒绝 " + std::to_string(c.refused) +
                              " 个不在共享存储内或受保护的路径");
  return 0;
}

}  // namespace tidyd
