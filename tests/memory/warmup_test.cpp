/*
 * Checks the warm-up of an app's mapped code against a live child process whose mappings are known
 * in advance. The child takes an app uid, maps its files, sends one byte through a pipe and then
 * sleeps until it is killed. One test calls the range reader and the warm-up directly and swaps
 * the advise call for a failing one to force read-ahead; the other goes through the started
 * service and its foreground notice. Both need root and python3, and skip without them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include "core/stats.h"
#include "memory/memory_policy_fixture.h"
#include "memory/warmup_ranges.h"

namespace tidyd {
namespace {

using test::MemoryScope;

// A process of the test running as an app at oom_score_adj 0 (a small Python program named like an
// app's process) that maps an app's library, its APK twice at the same offset, and a library
// outside any "/lib/" directory.
class CodeProcess {
 public:
  CodeProcess(const test::TempDir& tmp, int uid) {
    test::make_dirs(tmp / "app/lib/arm64");
    test::make_dirs(tmp / "other");
    std::string block(65536, 'x');
    for (const char* f : {"app/lib/arm64/libdemo.so", "app/base.apk", "other/libplain.so"}) test::write_file(tmp / f, block);
    so_ = tmp / "app/lib/arm64/libdemo.so";
    apk_ = tmp / "app/base.apk";
    plain_ = tmp / "other/libplain.so";
    // The pipe has no close-on-exec flag, so its write end survives execl and the script can
    // report through it once the mappings exist.
    int gate[2];
    if (pipe2(gate, 0) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(gate[0]);
      int oom = open("/proc/self/oom_score_adj", O_WRONLY);
      if (oom < 0 || write(oom, "0\n", 2) != 2) _exit(1);
      // The group ids go first, since after the uid change the process may no longer have the
      // right to set them.
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
      std::string fd = std::to_string(gate[1]);
      const char* script =
          "import mmap, os, sys, signal\n"
          "keep = [mmap.mmap(os.open(f, os.O_RDONLY), 0, prot=mmap.PROT_READ) for f in sys.argv[1:5]]\n"
          "os.write(int(sys.argv[5]), b'x')\n"
          "signal.pause()\n";
      // With -c, sys.argv[0] is "-c", so argv[1:5] holds the four paths, the APK twice, and
      // argv[5] the pipe's number.
      execl("/usr/bin/python3", "com.example.warm", "-c", script, so_.c_str(), apk_.c_str(), apk_.c_str(),
            plain_.c_str(), fd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Without this close the read below would block for good if the child died before writing, as
    // the parent itself would hold a write end.
    close(gate[1]);
    char c;
    ready_ = pid_ > 0 && read(gate[0], &c, 1) == 1;
    close(gate[0]);
  }
  ~CodeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Gives -1 unless the child has reported; the destructor uses pid_ itself, so a child that
  // failed early is still killed and reaped.
  int pid() const { return ready_ ? pid_ : -1; }

 private:
  std::string so_, apk_, plain_;
  int pid_ = -1;
  bool ready_ = false;
};

int count_paths(const WarmRanges& r, std::string_view suffix) {
  int n = 0;
  for (int i = 0; i < r.count(); ++i) n += std::string_view(r[i].path).ends_with(suffix);
  return n;
}

long fail_madvise(int, const iovec*, size_t, int) {
  errno = EINVAL;
  return -1;
}

TEST(WarmUp, AppCodeIsMergedAndAdvisedOrReadAhead) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to run a process under an app uid";
  if (!test::exists("/usr/bin/python3")) GTEST_SKIP() << "the test app is a python3 program";
  test::MemoryDevice d;
  MemoryScope scope;
  test::TempDir tmp;
  CodeProcess p(tmp, 10250);
  ASSERT_GT(p.pid(), 0);
  WarmRanges r;
  int owner = 0;
  ASSERT_TRUE(read_code_ranges(p.pid(), 10250, r, owner));
  EXPECT_EQ(owner, 10250);
  // Two mappings of the same file at the same offset must come out as one range.
  EXPECT_EQ(count_paths(r, "/app/base.apk"), 1);
  EXPECT_EQ(count_paths(r, "/app/lib/arm64/libdemo.so"), 1);
  EXPECT_EQ(count_paths(r, "/other/libplain.so"), 0);
  EXPECT_FALSE(read_code_ranges(p.pid(), 10251, r, owner)) << "another app's process";

  WarmUpResult res;
  ASSERT_TRUE(warm_up_process(p.pid(), 10250, res));
  EXPECT_TRUE(res.madvised);
  EXPECT_FALSE(res.read_ahead);
  EXPECT_EQ(res.saved_ms, estimate_saved_ms(res.ranges, res.total_bytes));

  warmup_set_madvise_for_test(fail_madvise);
  ASSERT_TRUE(warm_up_process(p.pid(), 0, res));
  warmup_set_madvise_for_test(nullptr);
  EXPECT_FALSE(res.madvised);
  EXPECT_TRUE(res.read_ahead);
  // Two warm-ups succeeded, one by advice and one by read-ahead; the direct range reads add
  // nothing to the count.
  EXPECT_EQ(stats_get("warmup_n"), "2");
}

TEST(WarmUp, AForegroundAppIsWarmedOnceWithItsLineAndCounters) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to run a process under an app uid";
  if (!test::exists("/usr/bin/python3")) GTEST_SKIP() << "the test app is a python3 program";
  test::MemoryDevice d;
  MemoryScope scope;
  test::TempDir tmp;
  CodeProcess p(tmp, 10250);
  ASSERT_GT(p.pid(), 0);
  d.set_top_app({p.pid()});
  ASSERT_TRUE(warmup::start());
  warmup::notify_foreground(10250);
  std::string feature = d.dev().host("/data/adb/tidyd/feature.log");
  ASSERT_TRUE(test::eventually([&] { return test::read_file(feature).find("极速唤醒 ") != std::string::npos; }));
  std::string log = test::read_file(feature);
  EXPECT_NE(log.find(" 换回 "), std::string::npos) << log;
  EXPECT_NE(log.find("秒卡顿"), std::string::npos) << log;
  EXPECT_EQ(stats_get("warmup_n"), "1");
  EXPECT_NE(stats_get("warmup_saved_ms"), "0");
  EXPECT_EQ(warmup::last_warmup_pid(), p.pid());
  // Back to the front within 2 s: not warmed again.
  warmup::notify_foreground(10250);
  // Time for an unwanted second warm-up to show before the count is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  warmup::stop();
  EXPECT_EQ(stats_get("warmup_n"), "1");
}

}  // namespace
}  // namespace tidyd
