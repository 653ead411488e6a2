// A device root of the test's own with the recycle bin switched on, a settable wall clock, and
// helpers to recycle entries by device path and to read the bin's rows.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/fd.h"
#include "core/paths.h"
#include "storage/recycle_bin.h"
#include "support/test_support.h"

namespace tidyd::test {

struct BinRow {
  std::string id, pkg, origin;
  long long bytes = 0, ts = 0, is_dir = 0, expire = 0;
};

class RecycleRoot {
 public:
  static constexpr long long kT0 = 1700000000;

  explicit RecycleRoot(bool bin_on = true) {
    setenv("TIDYD_ROOT", tmp_.path().c_str(), 1);
    paths::reload_from_env();
    make_dirs(host("/data/adb/tidyd"));
    make_dirs(host("/data/media/0/Android/data"));
    set_switch(bin_on);
    now() = kT0;
    recycle_set_clock_for_test(&clock);
    recycle_reset_for_test();
  }
  ~RecycleRoot() {
    recycle_reset_for_test();
    recycle_set_clock_for_test(nullptr);
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }

  static std::atomic<long long>& now() {
    static std::atomic<long long> t{kT0};
    return t;
  }
  static long long clock() { return now().load(); }

  const std::string& dir() const { return tmp_.path(); }
  std::string host(std::string_view device) const { return dir() + std::string(device); }

  void set_switch(bool on) const {
    write_file(host(paths::kMainSettings), on ? "回收站=1\n" : "回收站=0\n");
  }

  // A file (parents made) with the given content.
  void file(const std::string& device, std::string_view content) const {
    make_dirs(std::filesystem::path(host(device)).parent_path());
    write_file(host(device), content);
  }

  // Hands the entry at `device` to the current batch, as remove_entry does (with `origin` as
  // the recorded path when given).
  bool recycle(const std::string& device, unsigned char d_type = 0,
               const std::string& origin = "") const {
    RecycleBatch* b = current_batch();
    if (!b) return false;
    size_t slash = device.rfind('/');
    Fd parent(open(host(device.substr(0, slash)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return recycle_entry(*b, parent.get(), device.c_str() + slash + 1,
                         origin.empty() ? device : origin, d_type);
  }

  std::vector<BinRow> rows() const {
    std::vector<BinRow> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(host(paths::kRecycleDb).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db,
                         "SELECT id,pkg,origin,bytes,ts,is_dir,expire FROM item ORDER BY origin",
                         -1, &st, nullptr);
      while (st && sqlite3_step(st) == SQLITE_ROW) {
        auto text = [&](int i) {
          const unsigned char* t = sqlite3_column_text(st, i);
          return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        out.push_back({text(0), text(1), text(2), sqlite3_column_int64(st, 3),
                       sqlite3_column_int64(st, 4), sqlite3_column_int64(st, 5),
                       sqlite3_column_int64(st, 6)});
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }

  // Names in a directory of the device (the bin by default).
  std::set<std::string> names(std::string_view device = paths::kRecycleDir) const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(host(device), ec))
      out.insert(e.path().filename().string());
    return out;
  }

 private:
  TempDir tmp_;
};

}  // namespace tidyd::test
