// A device root of the test's own with the recycle bin switched on, a settable wall clock, and
// helpers to recycle entries by device path and to read the bin's rows.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mount.h>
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
#include "notify/notifier.h"
#include "storage/private_mounts.h"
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
    symlink("/proc", host("/proc").c_str());
    lay_out_data();
    set_switch(bin_on);
    now() = kT0;
    recycle_set_clock_for_test(&clock);
    recycle_reset_for_test();
  }
  ~RecycleRoot() {
    // Result notifications go out on their own threads and use the device's paths.
    for (int i = 0; i < 1000 && Notifier::in_flight_for_test() > 0; ++i) usleep(10000);
    recycle_reset_for_test();
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
    recycle_set_clock_for_test(nullptr);
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }

  static std::atomic<long long>& now() {
    static std::atomic<long long> t{kT0};
    return t;
  }
  static long long clock() { return now().load(); }

  // The data partition's folders, and (with mounts of our own) the encryption domains of a phone:
  // the data directory and shared storage each bound onto themselves, so a rename between them
  // fails with EXDEV as between two encryption policies.
  void lay_out_data() {
    make_dirs(host("/data/adb/tidyd"));
    make_dirs(host("/data/media/0/Android/data"));
    make_dirs(host("/data/misc_ce/0"));
    make_dirs(host("/data/misc_de/0"));
    if (!private_mounts()) return;
    for (const char* d : {"/data/adb", "/data/media"}) mount_here(host(d), nullptr, host(d), MS_BIND, nullptr);
  }

  // Mounts below the device (in the test's own namespace), detached when the root goes.
  bool mount_here(const std::string& target, const char* fstype, const std::string& source,
                  unsigned long flags, const char* data) {
    if (!private_mounts() || mount(source.c_str(), target.c_str(), fstype, flags, data) != 0)
      return false;
    mounts_.push_back(target);
    return true;
  }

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

  // Names in a directory of the device.
  std::set<std::string> names(std::string_view device) const {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(host(device), ec))
      out.insert(e.path().filename().string());
    return out;
  }

  // The bin's stores: the data directory's and user 0's domain stores.
  std::vector<std::string> stores() const {
    return {std::string(paths::kRecycleDir),
            std::string(paths::kMediaPrefix) + "/0/" + std::string(paths::kSharedRecycleDir),
            std::string(paths::kCeRecycleBase) + "/0/" + std::string(paths::kAppRecycleDir),
            std::string(paths::kDeRecycleBase) + "/0/" + std::string(paths::kAppRecycleDir)};
  }

  // What the bin holds, in every store (the shared store's .nomedia left out).
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const std::string& store : stores())
      for (const std::string& n : names(store))
        if (n != paths::kNoMediaFile) out.insert(n);
    return out;
  }

  // Host path of an item, in whichever store holds it ("" when none does).
  std::string item_path(const std::string& id) const {
    for (const std::string& store : stores())
      if (exists(host(store + "/" + id))) return host(store + "/" + id);
    return {};
  }

 private:
  TempDir tmp_;
  std::vector<std::string> mounts_;
};

}  // namespace tidyd::test
