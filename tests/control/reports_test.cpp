// Disk texts, the full report with its caches, and the storage statistics.
#include "control/reports.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// A bare device root: only what a test puts there.
class RootedTest : public ::testing::Test {
 protected:
  // Order matters: the paths are worked out from TIDYD_ROOT, so the variable is set before the
  // reload, and the report state is reset last so that nothing built for an earlier root can
  // answer.
  void SetUp() override {
    setenv("TIDYD_ROOT", tmp.path().c_str(), 1);
    paths::reload_from_env();
    reports_reset_for_test();
  }
  // The clock and the registered sections belong to one test. A section callback may capture a
  // local by reference, so it must not be called once the test body has ended.
  void TearDown() override {
    reports_set_clock_for_test(nullptr);
    reports_reset_for_test();
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }
  std::string host(std::string_view p) const { return tmp.path() + std::string(p); }
  void put(std::string_view device_path, std::string_view text) {
    std::string h = host(device_path);
    test::make_dirs(h.substr(0, h.rfind('/')));
    test::write_file(h, text);
  }

  test::TempDir tmp;
};

// Nanoseconds, starting at 1000 s. Tests move time by adding to it and nothing sets it back, so
// rely on differences and not on the starting value.
long long g_fake_now = 1000000000000LL;
long long fake_clock() { return g_fake_now; }

using ReportsTest = RootedTest;

// rfind with position 0 can match only at the very start, which makes it a starts-with test. The
// DISK_ALL figures are left open because they depend on the machine's mounts.
TEST_F(ReportsTest, UnreadableDataGivesEmptyDataTextAndZerosInTheReport) {
  EXPECT_EQ(report_disk_data(), "");
  EXPECT_EQ(report_full().rfind("DISK_DATA 0 0 0\nDISK_ALL ", 0), 0u);
}

// The header counts bytes, not characters: "trash=3\n" gives 8, while "通知=1\n" gives 9 because
// each Chinese character takes three bytes in UTF-8.
std::string section(std::string_view name, std::string_view bytes) {
  return "FILE " + std::string(name) + " " + std::to_string(bytes.size()) + "\n" + std::string(bytes);
}

TEST_F(ReportsTest, FileSectionsInOrderAndFollowChangesOnceInvalidated) {
  reports_set_clock_for_test(fake_clock);
  put(paths::kStatsFile, "trash=3\n");
  put(paths::kMainSettings, "通知=1\n");
  put(paths::kRedirectSettings, "开关=0\n");
  std::string r1 = report_full();
  size_t stats_at = r1.find(section("stats", "trash=3\n"));
  size_t main_at = r1.find(section("settings.conf", "通知=1\n"));
  size_t redirect_at = r1.find(section("redirect.conf", "开关=0\n"));
  ASSERT_NE(stats_at, std::string::npos);
  EXPECT_LT(stats_at, main_at);
  EXPECT_LT(main_at, redirect_at);
  EXPECT_EQ(r1.find("FILE suppress.conf"), std::string::npos) << "missing files have no section";
  EXPECT_EQ(r1.find("FILE compile.conf"), std::string::npos);

  // Same size, same modification time: only the invalidation after a SET can reveal it.
  struct stat before;
  ASSERT_EQ(stat(host(paths::kMainSettings).c_str(), &before), 0);
  // The new text has the same length, and both times are put back afterwards, so neither size nor
  // modification time betrays the change.
  test::write_file(host(paths::kMainSettings), "通知=0\n");
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, host(paths::kMainSettings).c_str(), times, 0), 0);
  EXPECT_EQ(report_full(), r1) << "the report is rebuilt at most once every 2 s";
  invalidate_reports();
  EXPECT_NE(report_full().find(section("settings.conf", "通知=0\n")), std::string::npos);

  // Without an invalidation a changed file shows once the 2 s have passed.
  put(paths::kSuppressSettings, "开关=1\n");
  EXPECT_EQ(report_full().find("FILE suppress.conf"), std::string::npos);
  // The last rebuild happened at the old fake time. Adding exactly 2000000000 ns shows that the
  // boundary itself counts as passed.
  g_fake_now += 2000000000LL;
  EXPECT_NE(report_full().find(section("suppress.conf", "开关=1\n")), std::string::npos);
}

TEST_F(ReportsTest, RegisteredSectionsFollowTheDiskLinesInOrder) {
  bool memory_on = true;
  register_report_section("F2FS", [] { return std::string("F2FS_DIRTY_BLOCKS 4\nF2FS_DIRTY_SEGMENTS 2\n"); });
  register_report_section("MEM_AVAIL", [&] { return memory_on ? std::string("MEM_AVAIL 100 200\n") : std::string(); });
  put(paths::kStatsFile, "trash=3\n");
  std::string r = report_full();
  const std::string sections = "F2FS_DIRTY_BLOCKS 4\nF2FS_DIRTY_SEGMENTS 2\nMEM_AVAIL 100 200\n";
  // The right side is the position just after the DISK_ALL line, so equality means nothing lies
  // between. Missing sections would give npos on the left and fail.
  EXPECT_EQ(r.find(sections), r.find('\n', r.find("DISK_ALL ")) + 1) << r;
  EXPECT_LT(r.find(sections), r.find("FILE stats ")) << "the file sections come last";

  memory_on = false;  // a section with nothing to say leaves no line
  // This test sets no fake clock, so without the invalidation the next call could still return the
  // text cached a moment ago.
  invalidate_reports();
  r = report_full();
  EXPECT_EQ(r.find("MEM_AVAIL"), std::string::npos) << r;
  EXPECT_NE(r.find("F2FS_DIRTY_SEGMENTS 2\nFILE stats "), std::string::npos) << r;
}

// Runs `fn` in a thread of its own mount namespace; its mounts vanish with the thread.
void in_private_mounts(const std::function<void()>& fn) {
  // unshare changes the calling thread alone, which is why a thread is enough. The join keeps the
  // caller's captured variables alive while `fn` writes them. A failed ASSERT leaves only this
  // lambda, so results then stay empty.
  std::thread([&] {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    // A new namespace still shares mount events with the old one where "/" is shared; making the
    // tree private keeps the test's mounts from spreading back.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fn();
  }).join();
}

TEST_F(ReportsTest, AllTextCountsEachFileSystemOnceAndSkipsVirtualOnes) {
  if (!test::is_root()) GTEST_SKIP() << "mounts need root";
  for (const char* d : {"/data", "/system", "/sysimg", "/vendor", "/product", "/lower", "/upper", "/work"})
    test::make_dirs(host(d));
  struct statfs rootfs;
  ASSERT_EQ(statfs(tmp.path().c_str(), &rootfs), 0);
  ASSERT_NE(rootfs.f_type, 0x01021994) << "the temporary directory must lie on a disk file system";
  // The reports count in KiB: with a block size of 4096 each block adds 4. The division comes
  // first, so the block size must be a multiple of 1024.
  const unsigned long long root_total = rootfs.f_blocks * (rootfs.f_bsize / 1024);

  std::string data, all;
  bool overlay = false;
  in_private_mounts([&] {
    ASSERT_EQ(mount("tmpfs", host("/data").c_str(), "tmpfs", 0, "size=8m"), 0);
    // /sysimg lies on the temporary directory's own file system, so the bind mount shows the same
    // file system a second time under /system.
    ASSERT_EQ(mount(host("/sysimg").c_str(), host("/system").c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount("tmpfs", host("/vendor").c_str(), "tmpfs", 0, "size=4m"), 0);
    std::string opts = "lowerdir=" + host("/lower") + ",upperdir=" + host("/upper") + ",workdir=" + host("/work");
    // Not asserted, because some kernels and file systems refuse an overlay; the other mounts
    // still make the test worthwhile.
    overlay = mount("overlay", host("/product").c_str(), "overlay", 0, opts.c_str()) == 0;
    data = report_disk_data();
    all = report_disk_all();
  });
  EXPECT_EQ(data, "DISK 8192 0 8192\n") << "the data text counts /data whatever it is";
  unsigned long long total = 0, used = 0, avail = 0;
  ASSERT_EQ(sscanf(all.c_str(), "DISK %llu %llu %llu\n", &total, &used, &avail), 3) << all;
  EXPECT_EQ(total, root_total) << "\"/\" and the bind-mounted /system once, tmpfs and overlay not at all";
  EXPECT_EQ(used + avail, total);
  if (!overlay) std::cerr << "overlay could not be mounted here; only tmpfs and the bind mount were staged\n";
}

// The length covers the payload alone, without the header line: "com.a\t/x" is 8 bytes, so a
// header saying 9 is a mismatch.
std::string stats_request(std::string_view payload) {
  return "STORAGE_STATS " + std::to_string(payload.size()) + "\n" + std::string(payload);
}

// Allocated bytes of the given trees, hard links once, links not followed: du is the yardstick.
unsigned long long du(const std::string& paths) {
  test::TempDir out;
  std::string file = out / "du";
  // One du call takes all the trees, so a hard link shared between them is counted once. The paths
  // go in unquoted, separated by spaces. The failure value ~0 cannot pass for a real size.
  if (test::sh("du -scB1 " + paths + " 2>/dev/null | tail -n1 | cut -f1 > " + file) != 0) return ~0ull;
  return std::strtoull(test::read_file(file).c_str(), nullptr, 10);
}

using StorageStatsTest = RootedTest;

TEST_F(StorageStatsTest, SizesCountEachInodeOnceWithCacheParts) {
  const std::string pkg = "/data/user/0/com.ex.app";
  put(pkg + "/files/a", std::string(10000, 'a'));
  put(pkg + "/cache/b", std::string(5000, 'b'));
  put(pkg + "/cache/sub/c", std::string(3000, 'c'));
  put(pkg + "/files/cache/deep", std::string(2000, 'd'));  // any directory named cache counts
  ASSERT_EQ(link(host(pkg + "/files/a").c_str(), host(pkg + "/files/a2").c_str()), 0);
  put("/outside/big", std::string(1 << 20, 'x'));
  ASSERT_EQ(symlink(host("/outside").c_str(), host(pkg + "/files/link").c_str()), 0);
  put("/data/user/10/com.ex.app/files/u10", std::string(6000, 'u'));
  const std::string ext = "/data/media/0/Android/data/com.ex.app";
  put(ext + "/x", std::string(7000, 'x'));
  ASSERT_EQ(link(host(ext + "/x").c_str(), host(ext + "/x2").c_str()), 0);

  // The obb directory and /nowhere do not exist: missing trees add zero and leave the status at
  // OK.
  std::string reply = report_storage_stats(
      stats_request("com.ex.app\t" + ext + "\t/data/media/0/Android/obb/com.ex.app\nno.data.app\t/nowhere"));

  const unsigned long long listed = du(host(ext));
  const unsigned long long total = du(host(pkg) + " " + host("/data/user/10/com.ex.app"));
  // The two cache directories do not overlap. Their sum is subtracted from the total, so the third
  // reply field holds data without cache and the fourth holds the cache.
  const unsigned long long cache = du(host(pkg + "/cache") + " " + host(pkg + "/files/cache"));
  EXPECT_EQ(reply, "OK\ncom.ex.app\t" + std::to_string(listed) + "\t" + std::to_string(total - cache) + "\t" +
                       std::to_string(cache) + "\tOK\nno.data.app\t0\t0\t0\tOK\n");
  EXPECT_LT(total, 1u << 20) << "the link to the big file is not followed";
}

TEST_F(StorageStatsTest, MalformedRequestsAreRefusedWhole) {
  EXPECT_EQ(report_storage_stats(stats_request("")), "OK\n");
  const std::string bad[] = {
      stats_request("com.a"),                      // no tab
      stats_request("com.a\tdata/x"),              // relative path
      stats_request("com.a\t/x\t"),                // empty path field
      stats_request("com/a\t/x"),                  // not a package name
      stats_request("com.a\t/x\nbad line"),        // a later line spoils the whole reply
      "STORAGE_STATS 9\ncom.a\t/x",                // length does not match
      "STORAGE_STATS x\ncom.a\t/x",                // length not a number
  };
  for (const std::string& r : bad) EXPECT_EQ(report_storage_stats(r), "INVALID_ARGUMENT\n") << r;
}

// Runs `fn` on a thread that has dropped root, so that mode 000 means something.
void as_nobody(const std::function<void()>& fn) {
  if (!test::is_root()) return fn();
  std::thread([&] {
    // Raw calls change this thread alone; it ends without root.
    ASSERT_EQ(syscall(SYS_setresgid, 65534, 65534, 65534), 0);
    // The uid goes last, since a thread that has given up root may no longer change its gid.
    ASSERT_EQ(syscall(SYS_setresuid, 65534, 65534, 65534), 0);
    fn();
  }).join();
}

TEST_F(StorageStatsTest, UnreadableEntryMakesTheLinePartial) {
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  put("/data/user/0/com.ex.app/files/a", "a");
  put("/lists/one/ok", "fine");
  put("/lists/one/locked/secret", "s");
  // Capital X adds search permission to directories without making plain files executable. This
  // must come before the chmod to 0 below, which it would otherwise undo.
  ASSERT_EQ(test::sh("chmod -R a+rX '" + tmp.path() + "'"), 0);
  ASSERT_EQ(chmod(host("/lists/one/locked").c_str(), 0), 0);
  std::string reply;
  as_nobody([&] { reply = report_storage_stats(stats_request("com.ex.app\t/lists/one")); });
  // Opened again so that the temporary directory can be removed even when the tests do not run as
  // root.
  chmod(host("/lists/one/locked").c_str(), 0755);
  EXPECT_EQ(reply.rfind("OK\ncom.ex.app\t", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("\tPARTIAL\n")) << reply;
}

}  // namespace
}  // namespace tidyd
