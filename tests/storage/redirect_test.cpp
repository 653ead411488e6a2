#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/log.h"
#include "core/paths.h"
#include "storage/clean_fixture.h"
#include "storage/private_mounts.h"
#include "storage/redirect_monitor.h"
#include "storage/redirect_rules.h"

namespace tidyd {
namespace {

namespace fs = std::filesystem;
using test::CleanRoot;

using test::eventually;

size_t count_files(const std::string& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// A device of the test's own with the redirect rules file and a monitor thread on it.
class RedirectDevice : public CleanRoot {
 public:
  RedirectDevice() { log_reset_for_test(); }
  ~RedirectDevice() {
    stop();
    log_reset_for_test();
  }
  void rules(const std::string& text) { test::write_file(host(std::string(paths::kRedirectSettings)), text); }
  void start() {
    prepare_redirect_monitor();
    thread_ = std::thread(run_redirect_monitor);
  }
  void reload() {
    stop();
    start();
  }
  void stop() {
    if (!thread_.joinable()) return;
    wake_redirect_monitor();
    thread_.join();
  }
  std::string feature_log() const { return test::read_file(host(std::string(paths::kFeatureLog))); }

 private:
  std::thread thread_;
};

TEST(RedirectRules, ReadingAndTheSafetyScreen) {
  RedirectDevice d;
  d.lay_out({"~/Download/", "~/DCIM/a/", "~/DCIM/b/", "~/DCIM/file"});
  struct Case {
    std::string text;
    size_t rules;
    size_t refused;
  };
  const Case cases[] = {
      {"/sdcard/Download+/sdcard/Moved\n", 0, 0},                      // no switch: nothing
      {"开关=maybe\n/sdcard/Download+/sdcard/Moved\n", 0, 0},          // a switch that is no boolean
      {"开关=0\n/sdcard/Download+/sdcard/Moved\n", 0, 0},
      {"开关=1\n# note\n\n  /sdcard/Download + /sdcard/Moved\n", 1, 0},
      {"开关=开启\n/sdcard/Download+*.apk&*.zip+/sdcard/Apps\nmount=/sdcard/A&/sdcard/B+/sdcard/T\n", 2, 0},
      {"开关=1\njust words\n/a+b+c+d\n", 0, 2},                         // garbage lines are refused
      {"开关=1\n/data/data+/sdcard/x\n", 0, 1},                          // protected source
      {"开关=1\n/sdcard+/sdcard/x\n", 0, 1},                             // the storage root itself
      {"开关=1\n/sdcard/Download+/data/adb/tidyd/x\n", 0, 1},            // the daemon's directory
      {"开关=1\n/sdcard/Android/.tidyd-recycle+/sdcard/x\n", 0, 1},      // the bin's store
      {"开关=1\nmount=/sdcard/Download+/data\n", 0, 1},                   // bind of a protected path
      {"开关=1\n/sdcard/Download+/sdcard/Download/sub\n", 0, 1},          // target inside its source
      {"开关=1\n/sdcard/A+/sdcard/B\n/sdcard/B+/sdcard/A\n", 1, 1},       // a loop of two rules
      {"开关=1\nrelative/dir+/sdcard/x\n", 0, 1},
  };
  for (const Case& c : cases) {
    RedirectRules r = parse_redirect_rules(c.text);
    EXPECT_EQ(r.rules.size(), c.rules) << c.text;
    EXPECT_EQ(r.refused.size(), c.refused) << c.text;
  }
  RedirectRules r = parse_redirect_rules("开关=1\n/sdcard/DCIM/*+*.jpg+/sdcard/Pictures/\n");
  ASSERT_EQ(r.rules.size(), 1u);
  EXPECT_EQ(r.rules[0].sources, (std::vector<std::string>{"/proc/1/root/data/media/0/DCIM/a", "/proc/1/root/data/media/0/DCIM/b"}));
  EXPECT_EQ(r.rules[0].target, "/proc/1/root/data/media/0/Pictures");
  EXPECT_TRUE(redirect_name_matches(r.rules[0], "IMG.JPG"));
  EXPECT_FALSE(redirect_name_matches(r.rules[0], "clip.mp4"));
}

TEST(RedirectMonitor, MovesAFileOnceASecondAfterItsLastWrite) {
  RedirectDevice d;
  d.lay_out({"~/Download/", "~/Download/keep/"});
  d.rules("开关=1\n/sdcard/Download+/sdcard/Moved\n");
  d.start();
  ASSERT_TRUE(eventually([&] { return d.feature_log().find("重定向✅1规则，监控1目录") != std::string::npos; }));
  std::string src = d.host("/data/media/0/Download/slow.bin");
  {
    std::ofstream out(src);
    for (int i = 0; i < 6; ++i) {  // 1.5 s of writing with pauses shorter than the settle time
      out << std::string(4096, 'x') << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      EXPECT_TRUE(test::exists(src)) << "moved while still being written";
    }
  }
  std::string dst = d.host("/data/media/0/Moved/slow.bin");
  ASSERT_TRUE(eventually([&] { return test::exists(dst); }));
  EXPECT_EQ(fs::file_size(dst), 6u * 4096);
  fs::create_directory(d.host("/data/media/0/Download/newdir"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_TRUE(fs::is_directory(d.host("/data/media/0/Download/newdir")));  // folders stay
  EXPECT_TRUE(fs::is_directory(d.host("/data/media/0/Download/keep")));
  EXPECT_EQ(count_files(d.host("/data/media/0/Moved")), 1u);
}

TEST(RedirectMonitor, NeverOverwritesAtTheTarget) {
  RedirectDevice d;
  d.lay_out({"~/Download/a.txt", "~/Moved/a.txt", "~/Moved/a_1.txt"});
  test::write_file(d.host("/data/media/0/Download/a.txt"), "new");
  d.rules("开关=1\n/sdcard/Download+/sdcard/Moved\n");
  d.start();  // what a source already holds moves at the start
  ASSERT_TRUE(eventually([&] { return test::exists(d.host("/data/media/0/Moved/a_2.txt")); }));
  EXPECT_EQ(test::read_file(d.host("/data/media/0/Moved/a_2.txt")), "new");
  EXPECT_EQ(test::read_file(d.host("/data/media/0/Moved/a.txt")), "x");
}

TEST(RedirectMonitor, FollowsARecreatedSourceAndWaitsForMissingParents) {
  RedirectDevice d;
  d.lay_out({"~/W/", "~/A/"});
  d.rules("开关=1\n/sdcard/W+/sdcard/T\n/sdcard/A/B/C+/sdcard/T2\n");
  d.start();
  ASSERT_TRUE(eventually([&] { return d.feature_log().find("监控1目录") != std::string::npos; }));
  fs::remove_all(d.host("/data/media/0/W"));
  // The monitor makes the source again (its parent exists) and watches the new directory.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(d.host("/data/media/0/W")); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test::write_file(d.host("/data/media/0/W/f"), "1");
  EXPECT_TRUE(eventually([&] { return test::exists(d.host("/data/media/0/T/f")); }));

  EXPECT_FALSE(test::exists(d.host("/data/media/0/A/B")));
  fs::create_directory(d.host("/data/media/0/A/B"));
  ASSERT_TRUE(eventually([&] { return fs::is_directory(d.host("/data/media/0/A/B/C")); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  test::write_file(d.host("/data/media/0/A/B/C/g"), "2");
  EXPECT_TRUE(eventually([&] { return test::exists(d.host("/data/media/0/T2/g")); }));
}

TEST(RedirectMonitor, TenThousandFilesAtOnceAreAllMovedOnce) {
  RedirectDevice d;
  d.lay_out({"~/Drop/"});
  d.rules("开关=1\n/sdcard/Drop+/sdcard/Out\n");
  d.start();
  ASSERT_TRUE(eventually([&] { return d.feature_log().find("监控1目录") != std::string::npos; }));
  constexpr int kFiles = 10000;  // three events each: well past the default queue of 16384
  for (int i = 0; i < kFiles; ++i) test::write_file(d.host("/data/media/0/Drop/f" + std::to_string(i)), "z");
  std::string out = d.host("/data/media/0/Out");
  ASSERT_TRUE(eventually([&] { return count_files(out) == kFiles; }, 30000)) << count_files(out);
  EXPECT_EQ(count_files(d.host("/data/media/0/Drop")), 0u);
  for (int i = 0; i < kFiles; i += 997) EXPECT_TRUE(test::exists(out + "/f" + std::to_string(i)));
  EXPECT_FALSE(test::exists(out + "/f0_1"));
}

// Unmounts what a test mounted, whatever its end.
struct MountGuard {
  std::vector<std::string> points;
  ~MountGuard() {
    for (auto it = points.rbegin(); it != points.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
  bool tmpfs(const std::string& at, const char* options) {
    if (mount("tmpfs", at.c_str(), "tmpfs", 0, options) != 0) return false;
    points.push_back(at);
    return true;
  }
};

int mounts_at(const std::string& host_path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find(" " + host_path + " ") != std::string::npos) ++n;
  return n;
}

TEST(RedirectMonitor, CopiesAcrossFileSystemsAndLeavesTheSourceOnFailure) {
  REQUIRE_PRIVATE_MOUNTS();
  RedirectDevice d;
  d.lay_out({"~/Src/", "~/Small/", "~/Big/"});
  MountGuard mounts;
  ASSERT_TRUE(mounts.tmpfs(d.host("/data/media/0/Small"), "size=64k"));
  ASSERT_TRUE(mounts.tmpfs(d.host("/data/media/0/Big"), "size=8m"));
  test::write_file(d.host("/data/media/0/Src/small.txt"), "content");
  test::write_file(d.host("/data/media/0/Src/large.bin"), std::string(1 << 20, 'L'));
  d.rules("开关=1\n/sdcard/Src+*.txt+/sdcard/Big\n/sdcard/Src+*.bin+/sdcard/Small\n");
  d.start();
  ASSERT_TRUE(eventually([&] { return test::exists(d.host("/data/media/0/Big/small.txt")); }));
  ASSERT_TRUE(eventually([&] { return d.feature_log().find("重定向⚠️移动失败") != std::string::npos; }));
  d.stop();
  EXPECT_FALSE(test::exists(d.host("/data/media/0/Src/small.txt")));
  EXPECT_EQ(test::read_file(d.host("/data/media/0/Big/small.txt")), "content");
  // The copy that did not fit: the source is whole and no partial file is left.
  EXPECT_EQ(fs::file_size(d.host("/data/media/0/Src/large.bin")), 1u << 20);
  EXPECT_EQ(count_files(d.host("/data/media/0/Small")), 0u);
}

TEST(RedirectMonitor, BindsTheFirstUsableSourceAndDetachesItsBinds) {
  REQUIRE_PRIVATE_MOUNTS();
  RedirectDevice d;
  d.lay_out({"~/A/", "~/Target/inside"});
  std::string a = d.host("/data/media/0/A"), b = d.host("/data/media/0/B");
  MountGuard leftovers;  // should the monitor leave a bind, the test's end takes it
  leftovers.points = {a, b};
  d.rules("开关=1\nmount=/sdcard/A&/sdcard/B+/sdcard/Target\n");
  d.start();
  ASSERT_TRUE(eventually([&] { return mounts_at(a) == 1; }));
  EXPECT_TRUE(test::exists(a + "/inside"));
  EXPECT_EQ(mounts_at(b), 0);
  d.reload();  // applying again detaches first: still one bind
  ASSERT_TRUE(eventually([&] { return test::exists(a + "/inside"); }));
  EXPECT_EQ(mounts_at(a), 1);
  d.stop();
  EXPECT_EQ(mounts_at(a), 0);
  EXPECT_FALSE(test::exists(a + "/inside"));
}

}  // namespace
}  // namespace tidyd
