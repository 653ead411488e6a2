/*
 * Runs the five deep cleans from one table, each on a fresh device root that holds files to keep
 * beside caches to remove. A task passes when the kept paths survive, the caches are gone, and the
 * log shows the right rule and item counts. Two further tests cover restoring from the recycle bin
 * and the refusal to run before storage is ready. The roots are made in the test bodies, not in
 * the fixture, since the table loop needs a new one for each task.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "storage/builtin_lists.h"
#include "storage/clean_fixture.h"
#include "storage/deep_tasks.h"
#include "storage/recycle_bin.h"
#include "storage/watchdog.h"

namespace tidyd {
namespace {

using test::CleanRoot;

// One row of the table: the task to run, the log text it must write, and the two sets of paths
// that decide the result.
struct DeepTask {
  // Also the key of the task's built-in list, from which the expected rule count is taken.
  const char* id;
  int (*run)();
  // The log line up to the comma; the rule count is appended when the test compares.
  const char* start_line;
  // Must match the report line character for character. The titles spelled out in the table begin
  // and end with an invisible U+FE0F, so retyping one without it breaks the match.
  std::string title;
  // What users keep of that kind of app: chat media, received and saved files, databases,
  // drafts, downloads. Nothing of it may go.
  std::vector<std::string> keep;
  // Caches of the same apps that must go.
  std::vector<std::string> junk;
};

// Kept and removed paths are often close neighbours, to catch a rule that is too wide:
// th_photo.jpg stays while half.temp in the same folder goes, and chatpic/chatimg stays while
// chatpic/chatthumb goes. Each junk path must be removed as an item of its own, because the test
// expects the item count to follow the size of this list.
std::vector<DeepTask> deep_tasks() {
  const std::string mm = "~/Android/data/com.tencent.mm/MicroMsg/0a1b2c3d4e5f";
  const std::string qq = "~/Android/data/com.tencent.mobileqq/Tencent/MobileQQ";
  return {
      {"wx", run_wx_task, "🏔开始 微信深度清理", "\uFE0F微信深度清理\uFE0F",
       {mm + "/image2/ab/cd/th_photo.jpg", mm + "/video/clip.mp4", mm + "/voice2/ab/msg.amr",
        mm + "/attachment/contract.pdf", mm + "/favorite/fav.dat", "~/Android/data/com.tencent.mm/MicroMsg/Download/a.docx",
        "~/tencent/MicroMsg/WeiXin/saved.jpg", "~/tencent/MicroMsg/Download/b.xlsx", "~/Pictures/WeiXin/p.jpg",
        "~/Download/WeiXin/c.zip", "/data/data/com.tencent.mm/MicroMsg/0a1b2c3d4e5f/EnMicroMsg.db",
        "/data/data/com.tencent.mm/MicroMsg/0a1b2c3d4e5f/image2/ab/photo.jpg", "/data/data/com.tencent.mm/shared_prefs/s.xml",
        "/data/data/com.tencent.mm/files/mmkv/main", "/data/data/com.tencent.mm/databases/cfg.db",
        "/data/user/10/com.tencent.mm/MicroMsg/0a1b2c3d4e5f/EnMicroMsg.db"},
       {"/data/data/com.tencent.mm/cache/c1", "~/Android/data/com.tencent.mm/MicroMsg/xlog/a.xlog",
        "/data/data/com.tencent.mm/MicroMsg/0a1b2c3d4e5f/sns/s1", mm + "/image2/ab/cd/half.temp",
        "/data/data/com.tencent.mm/app_webview/Default/Cache/d", "~/tencent/MicroMsg/crash/c.txt"}},
      {"qq", run_qq_task, "🏔开始 QQ/TIM深度清理", "\uFE0FQQ/TIM深度清理\uFE0F",
       {"~/Android/data/com.tencent.mobileqq/Tencent/QQfile_recv/report.docx", qq + "/chatpic/chatimg/a/pic.jpg",
        qq + "/shortvideo/abc/v.mp4", qq + "/12345/ptt/voice.amr", qq + "/photo/p.jpg", "~/tencent/QQfile_recv/f.pdf",
        "~/Pictures/QQ/saved.png", "~/Android/data/com.tencent.mobileqq/Tencent/QQ_Images/img.jpg",
        "~/Android/data/com.tencent.tim/Tencent/TIMfile_recv/t.docx", "/data/data/com.tencent.mobileqq/databases/12345.db",
        "/data/data/com.tencent.tim/databases/67890.db", "/data/data/com.tencent.mobileqq/shared_prefs/p.xml",
        "/data/data/com.tencent.mobileqq/files/emoji/fav.gif"},
       {"/data/data/com.tencent.mobileqq/cache/c", qq + "/head/_hd/h.png", qq + "/chatpic/chatthumb/t.jpg",
        "~/Android/data/com.tencent.tim/cache/x", "~/tencent/msflogs/m.log"}},
      {"dy", run_dy_task, "🏔开始短视频深度清理", "\uFE0F短视频深度清理\uFE0F",
       {"~/Android/data/com.ss.android.ugc.aweme/files/draft/d1.mp4", "~/DCIM/Camera/douyin_1.mp4",
        "~/Download/kuaishou/k.mp4", "~/Android/data/com.smile.gifmaker/files/draft/k.dat",
        "~/Android/data/tv.danmaku.bili/download/s_123/entry.json", "~/Movies/bili.mp4",
        "/data/data/com.ss.android.ugc.aweme/databases/im.db", "/data/data/com.smile.gifmaker/shared_prefs/p.xml",
        "/data/data/tv.danmaku.bili/files/offline/o.dat"},
       {"/data/data/com.ss.android.ugc.aweme/cache/video/v", "~/Android/data/com.smile.gifmaker/cache/c",
        "~/Android/data/com.ss.android.ugc.aweme/files/splashCache/s.jpg", "/data/data/tv.danmaku.bili/app_webview/GPUCache/g"}},
      {"app", run_app_task, "🏔开始应用深度清理", std::string(paths::kAppDeepTitle),
       {"/data/data/com.x/databases/main.db", "/data/data/com.x/files/notes.txt", "/data/data/com.x/shared_prefs/p.xml",
        "/data/user_de/0/com.x/databases/de.db", "/data/user/10/com.x/files/f.txt", "~/Android/data/com.x/files/save.sav",
        "~/Android/obb/com.game/main.obb", "~/Download/setup.apk", "~/Documents/trace.log",
        "~/Android/data/com.x/files/log/keep.txt"},
       {"/data/data/com.x/cache/c", "/data/data/com.x/code_cache/j", "/data/user_de/0/com.x/cache/d",
        "/data/user/10/com.x/cache/u", "~/Android/data/com.x/cache/s", "/data/data/com.x/app_webview/Default/Cache/w"}},
      {"system", run_system_task, "🏔开始系统深度清理", std::string(paths::kSystemDeepTitle),
       {"/data/system/packages.xml", "/data/system/users/0/settings_secure.xml", "/data/misc/wifi/WifiConfigStore.xml",
        "/data/system/usagestats/0/daily/123", "/data/dalvik-cache/arm64/boot.oat", "/data/misc/keystore/k",
        "/data/local/tmp/pushed.apk", "~/DCIM/Camera/IMG_1.jpg", "~/LOST.DIR/recovered"},
       {"/data/tombstones/tombstone_01", "/data/anr/trace.txt", "/data/system/dropbox/event.txt",
        "/data/misc/logd/logcat.1", "/data/vendor/ramdump/r.bin", "~/.thumbnails/t.jpg"}},
  };
}

class DeepClean : public ::testing::Test {
 protected:
  void SetUp() override {
    set_watchdog_enabled_for_test(false);
    log_reset_for_test();
    // The bin is reset before and after each test, so entries from one test cannot show up in the
    // restore counts of another.
    recycle_reset_for_test();
  }
  void TearDown() override {
    recycle_reset_for_test();
    log_reset_for_test();
  }
};

// Every task runs its own list (plus the rules file) with the exclusions over a device holding
// what users keep of that app beside its caches: the caches go, nothing else does.
TEST_F(DeepClean, EachTaskRemovesItsAppsCachesAndNothingUsersKeep) {
  for (const DeepTask& t : deep_tasks()) {
    SCOPED_TRACE(t.id);
    // A new root for each task keeps leftovers of the previous one out of the item count.
    CleanRoot root;
    // SetUp ran only once for the whole loop, so the log is reset again for each new root.
    log_reset_for_test();
    root.lay_out(t.keep);
    root.lay_out(t.junk);
    // The one rule adds 1 to both the rule count and the item count. It names the file through
    // /sdcard, which the root links to /data/media/0, where the file is laid out.
    test::write_file(root.host(std::string(paths::kRulesFile)), "/sdcard/extra.tmp\n");
    root.lay_out({"~/extra.tmp"});
    t.run();
    for (const std::string& p : t.keep) EXPECT_TRUE(root.has(p)) << p;
    for (const std::string& p : t.junk) EXPECT_FALSE(root.has(p)) << p;
    EXPECT_FALSE(root.has("~/extra.tmp"));
    std::string log = test::read_file(root.host(std::string(paths::kMainLog)));
    std::string start = std::string(t.start_line) + "，规则数量: " + std::to_string(builtin_list(t.id).size() + 1) + "\n";
    EXPECT_NE(log.find(start), std::string::npos) << log;
    // The text around the number fixes it on both sides, so 7 cannot match 17. For wx, six junk
    // paths and extra.tmp give 7.
    std::string report = std::string(paths::kReportLogLead) + t.title + std::string(paths::kReportLogMiddle) +
                         std::to_string(t.junk.size() + 1) + " 个项目, ";
    EXPECT_NE(log.find(report), std::string::npos) << log;
  }
}

// Through the bin a deep clean can be undone, package by package.
TEST_F(DeepClean, WithTheBinOnTheRemovedCachesCanBeRestored) {
  CleanRoot root;
  // The setting has to be in place before the task runs, because a removal made with the bin off
  // leaves nothing to restore.
  test::write_file(root.host(std::string(paths::kMainSettings)), "回收站=1\n");
  root.lay_out({"/data/data/com.tencent.mm/cache/c1", "~/Android/data/com.tencent.mm/cache/c2"});
  run_wx_task();
  EXPECT_FALSE(root.has("/data/data/com.tencent.mm/cache/c1"));
  // One package name brings back both entries, the one from its private data and the one from
  // shared storage. Searching with rfind from position 0 tests the start of the reply only; on
  // failure the bin's list is printed.
  EXPECT_EQ(recycle_restore_reply("com.tencent.mm").rfind("OK 2 0", 0), 0u) << recycle_list_reply();
  EXPECT_TRUE(root.has("/data/data/com.tencent.mm/cache/c1"));
  EXPECT_TRUE(root.has("~/Android/data/com.tencent.mm/cache/c2"));
}

TEST_F(DeepClean, NothingHappensBeforeStorageIsReady) {
  CleanRoot root;
  test::sh("rm -rf '" + root.host("/data/media/0/Android") + "'");
  // The tombstone lies outside shared storage, yet it must stay too: the task stops as a whole,
  // not just for paths on the storage that is not ready.
  root.lay_out({"/data/tombstones/t1"});
  run_system_task();
  EXPECT_TRUE(root.has("/data/tombstones/t1"));
}

}  // namespace
}  // namespace tidyd
