#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <memory>
#include <vector>

#include "core/fd.h"
#include "core/paths.h"
#include "core/services.h"
#include "dbopt/db_fixture.h"
#include "dbopt/db_optimizer.h"
#include "dbopt/thresholds.h"

namespace tidyd::dbopt {
namespace {

using namespace tidyd::test::db;

// 1.5 MiB free of 2.5 MiB is 60%, enough for normal mode to choose a full vacuum, so a refusal in
// these tests comes from the obstacle and not from the figures.
constexpr Shape kFreeTail{.live_bytes = 1 * kMiB, .free_bytes = 1536 * kKiB};
const std::string kDevicePath = "/data/data/com.a/databases/app.db";

TEST(OptimiseDatabase, DatabaseItCannotOpenSafelyIsLeftUntouched) {
  struct Refusal {
    const char* what;
    // Prepares the file and returns whatever must stay alive during the call. shared_ptr<void>
    // hides the type but still runs the right destructor; an empty one means nothing is held.
    std::function<std::shared_ptr<void>(const std::string& host)> stage;
  };
  const Refusal refusals[] = {
      {"another process holds an exclusive lock",
       [](const std::string& host) {
         build(host, kFreeTail);
         auto holder = std::make_shared<LockHolder>(host);
         EXPECT_TRUE(holder->holding());
         return std::static_pointer_cast<void>(holder);
       }},
      {"not a database",
       [](const std::string& host) {
         // Long enough for a database header, but without the "SQLite format 3" text that a real
         // one starts with.
         test::write_file(host, std::string(8192, 'x'));
         return std::shared_ptr<void>();
       }},
      {"a link to a database",
       [](const std::string& host) {
         build(host + ".target", kFreeTail);
         // The relative target is resolved in the link's own directory, where the database was
         // just built as app.db.target.
         EXPECT_EQ(symlink("app.db.target", host.c_str()), 0);
         return std::shared_ptr<void>();
       }},
  };
  for (const auto& r : refusals) {
    DeviceRoot root;
    const std::string host = root.place(kDevicePath);
    // Must stay a named variable: a discarded result would release the lock before the call it is
    // meant to block.
    auto held = r.stage(host);
    // Taken after staging, so that only changes made from here on count.
    const uint64_t before = file_digest(host);
    DbOutcome o;
    EXPECT_FALSE(optimise_database(kDevicePath, false, &o)) << r.what;
    EXPECT_EQ(o.chosen, Reclaim::Nothing) << r.what;
    // Ends the lock holder before the second digest, so the comparison also covers what its
    // release leaves in the file.
    held.reset();
    EXPECT_EQ(file_digest(host), before) << r.what;
  }
}

TEST(OptimiseDatabase, LockedDatabaseIsVacuumedOnceTheAppLetsGo) {
  DeviceRoot root;
  const std::string host = root.place(kDevicePath);
  build(host, kFreeTail);
  {
    LockHolder app(host);
    ASSERT_TRUE(app.holding());
    // The lock lives until the end of this block, so the same call is refused here and succeeds
    // below.
    EXPECT_FALSE(optimise_database(kDevicePath, false));
  }
  DbOutcome o;
  EXPECT_TRUE(optimise_database(kDevicePath, false, &o));
  EXPECT_EQ(o.vacuum, Vacuum::Done);
}

// Past the size whose VACUUM holds the lock for about a second; more live rows than SQLite keeps
// in memory while it builds the copy.
constexpr Shape kLarge{.live_bytes = 8 * kMiB, .free_bytes = 60 * kMiB};

// The process table's answer, for the life of the object.
class ProcessAnswer {
 public:
  explicit ProcessAnswer(std::function<bool(unsigned)> fn) { service_hooks().uid_has_process = std::move(fn); }
  ~ProcessAnswer() { service_hooks().uid_has_process = nullptr; }
};

TEST(OptimiseDatabase, ALargeDatabaseIsVacuumedOnlyWhileItsAppHasNoProcess) {
  struct Case {
    const char* what;
    Shape shape;
    std::function<bool(unsigned)> running;  // nullptr: the daemon's own scan of /proc
    Vacuum vacuum;
  } cases[] = {
      {"large, its app runs", kLarge, [](unsigned) { return true; }, Vacuum::AppRunning},
      {"large, no process of its app", kLarge, [](unsigned) { return false; }, Vacuum::Done},
      // The file belongs to this test's uid, and this test runs.
      {"large, the /proc scan finds a process of its owner", kLarge, nullptr, Vacuum::AppRunning},
      {"small, its app runs: the lock is short", kFreeTail, [](unsigned) { return true; }, Vacuum::Done},
  };
  for (const Case& c : cases) {
    DeviceRoot root;
    const std::string host = root.place(kDevicePath);
    build(host, c.shape);
    ASSERT_EQ(file_size(host) > kBusyVacuumMaxBytes, c.shape.free_bytes == kLarge.free_bytes) << c.what;
    const Pages before = pages(host);
    ProcessAnswer answer(c.running);
    DbOutcome o;
    EXPECT_TRUE(optimise_database(kDevicePath, false, &o)) << c.what;
    EXPECT_EQ(o.chosen, Reclaim::FullVacuum) << c.what;
    EXPECT_EQ(o.vacuum, c.vacuum) << c.what;
    EXPECT_EQ(pages(host).freelist == before.freelist, c.vacuum == Vacuum::AppRunning) << c.what;
  }
}

TEST(OptimiseDatabase, TheCopyOfALargeVacuumGoesToTheDaemonsOwnDirectory) {
  DeviceRoot root;
  const std::string host = root.place(kDevicePath);
  build(host, kLarge);
  const std::string tmp = root.host(paths::kSqliteTempDir);
  test::make_dirs(tmp);
  Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(inotify_add_watch(watch.get(), tmp.c_str(), IN_CREATE), 0);
  ProcessAnswer answer([](unsigned) { return false; });
  DbOutcome o;
  EXPECT_TRUE(optimise_database(kDevicePath, false, &o));
  EXPECT_EQ(o.vacuum, Vacuum::Done);
  // SQLite removes its temporary files as soon as it has opened them: the creation shows.
  char events[4096];
  EXPECT_GT(read(watch.get(), events, sizeof events), 0) << "no temporary file in " << tmp;
}

// A small file system of the test's own (in the process's own mount namespace) stands in for a
// nearly full data partition.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::string& dir, const char* size) {
    test::make_dirs(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                     (std::string("size=") + size).c_str()) == 0;
    // Set only after a successful mount. The constructor cannot return a failure, so the caller
    // has to check mounted() before relying on the size limit.
    if (mounted_) dir_ = dir;
  }
  ~SmallFileSystem() {
    // MNT_DETACH lets the unmount go through even if a file on it is still open. In the test the
    // object is declared after the DeviceRoot, so it is destroyed first and the mount is gone
    // before the root is.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(OptimiseDatabase, FullVacuumNeedsTwiceTheDatabaseFreeButOptimizeStillRuns) {
  if (!test::own_mount_namespace()) GTEST_SKIP() << "mounting a small tmpfs needs root and a mount namespace of the test's own";
  DeviceRoot root;
  const std::string host = root.place(kDevicePath);
  // About 2.6 MiB of database on 4 MiB: VACUUM would want 5.2 MiB.
  SmallFileSystem fs(root.host("/data/data/com.a/databases"), "4m");
  ASSERT_TRUE(fs.mounted());
  build(host, kFreeTail);
  const Pages before = pages(host);
  const Checksum rows = checksum(host);

  DbOutcome o;
  EXPECT_TRUE(optimise_database(kDevicePath, false, &o));
  EXPECT_EQ(o.chosen, Reclaim::FullVacuum);
  EXPECT_EQ(o.vacuum, Vacuum::NoSpace);
  EXPECT_TRUE(o.optimized);
  EXPECT_EQ(pages(host).freelist, before.freelist);
  EXPECT_EQ(checksum(host), rows);
}

TEST(ProcessDatabases, AppsWritingThroughoutLoseNoRowAndSeeNoError) {
  struct AppDb {
    std::string device;
    Shape shape;
    Reclaim chosen;
    Vacuum vacuum;
  };
  // Databases of at most 32 MiB, so that a VACUUM ends well within the writers' busy timeout.
  // The rollback-journal ones get rebuilt under their writers' feet; the WAL one is held open
  // by its app, so VACUUM never gets the exclusive lock.
  const AppDb dbs[] = {
      {"/data/data/com.a/databases/rollback.db", kFreeTail, Reclaim::FullVacuum, Vacuum::Done},
      {"/data/data/com.a/databases/wal.db",
       {.live_bytes = 1 * kMiB, .wal = true, .free_bytes = 1536 * kKiB}, Reclaim::FullVacuum,
       Vacuum::Busy},
      {"/data/data/com.b/databases/incremental.db", {.auto_vacuum = 2, .free_bytes = 256 * kKiB},
       Reclaim::Incremental, Vacuum::NotRun},
      {"/data/data/com.b/databases/fragmented.db",
       {.live_bytes = 12 * kMiB, .deleted_tenths = 6}, Reclaim::FullVacuum, Vacuum::Done},
      {"/data/data/com.c/databases/large.db",
       {.live_bytes = 24 * kMiB, .row_bytes = 1900, .free_bytes = 4 * kMiB},
       Reclaim::FullVacuum, Vacuum::Done},
  };
  std::vector<std::string> hosts;
  std::vector<Checksum> rows;
  DeviceRoot root;
  for (const auto& db : dbs) {
    hosts.push_back(root.place(db.device));
    build(hosts.back(), db.shape);
    // Recorded before any writer starts. The entries of dbs, hosts, rows and writers share one
    // index, so they must be filled in the same order.
    rows.push_back(checksum(hosts.back()));
  }
  std::vector<std::unique_ptr<Writer>> writers;
  for (const auto& h : hosts) writers.push_back(std::make_unique<Writer>(h));
  for (auto& w : writers) ASSERT_TRUE(w->wait_for(10));

  // A database that is busy at the moment is skipped (and a busy scan reclaims nothing), so
  // each is tried until its work got done between the app's writes.
  for (size_t i = 0; i < std::size(dbs); ++i) {
    // Collected separately, because the call may return true in one attempt and show the expected
    // choice and result in another.
    bool processed = false, reclaimed = false;
    for (int attempt = 0; attempt < 1000 && !(processed && reclaimed); ++attempt) {
      // A short pause moves the next attempt to another point in the app's writes; 1000 attempts
      // add about 3 seconds of sleep at most.
      if (attempt > 0) usleep(3000);
      DbOutcome o;
      processed |= optimise_database(dbs[i].device, false, &o);
      reclaimed |= o.chosen == dbs[i].chosen && o.vacuum == dbs[i].vacuum;
    }
    EXPECT_TRUE(processed) << dbs[i].device;
    EXPECT_TRUE(reclaimed) << dbs[i].device;
    // The writer must still make progress after its database was worked on, not just before.
    ASSERT_TRUE(writers[i]->wait_for(40));
  }

  for (size_t i = 0; i < hosts.size(); ++i) {
    // Stops the writer first, so that the checks below see a file at rest and a final insert
    // count.
    const Writer::Result r = writers[i]->stop();
    EXPECT_EQ(r.errors, 0) << hosts[i] << ": " << r.first_error;
    EXPECT_TRUE(integrity_ok(hosts[i])) << hosts[i];
    Checksum now = checksum(hosts[i]);
    // The writer's table has grown, so its row count is compared with the inserts reported as
    // successful. It is then dropped from both checksums, and the remaining tables must match
    // exactly.
    EXPECT_EQ(now["app_log"].first, r.inserted) << hosts[i];
    now.erase("app_log");
    rows[i].erase("app_log");
    EXPECT_EQ(now, rows[i]) << hosts[i];
  }
}

}  // namespace
}  // namespace tidyd::dbopt
