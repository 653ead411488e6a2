// Attacks on the rule engine through the text of rules and exclusions: spellings that reach a
// protected directory, wipe its content, or slip past an exclusion that should protect.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/builtin_lists.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"
#include "storage/rule_screen.h"
#include "storage/clean_fixture.h"

namespace tidyd {
namespace {

using test::CleanRoot;

bool kept(const std::string& rule) { return pattern_is_safe(normalise_pattern(rule)); }

// Runs `rules` as ordinary patterns against the built-in exclusions plus `extra_exclusions`.
uint32_t clean_with_builtins(const std::vector<std::string>& rules,
                             const std::vector<std::string>& extra_exclusions = {}) {
  PatternList forced;
  PatternList ordinary{{}, &rules};
  ExclusionSet ex = build_exclusions(&extra_exclusions);
  return run_rules(forced, ordinary, ex);
}

// A user's shared storage, private app data and the daemon's own files.
void lay_out_user_data(const CleanRoot& root) {
  root.lay_out({"~/WhatsApp/Media/voice.opus", "~/DCIM/Camera/IMG_1.jpg", "~/Books/novel.epub",
                "~/Android/data/com.x/files/save.dat", "/data/data/com.x/databases/main.db",
                "/data/data/com.x/shared_prefs/p.xml", "/data/user/0/com.y/files/notes.txt",
                "/data/adb/tidyd/settings.conf", "/data/adb/modules/m/module.prop",
                "/data/app/com.x-1/base.apk"});
}

std::vector<std::string> user_data() {
  return {"~/WhatsApp/Media/voice.opus", "~/DCIM/Camera/IMG_1.jpg", "~/Books/novel.epub",
          "~/Android/data/com.x/files/save.dat", "/data/data/com.x/databases/main.db",
          "/data/data/com.x/shared_prefs/p.xml", "/data/user/0/com.y/files/notes.txt",
          "/data/adb/tidyd/settings.conf", "/data/adb/modules/m/module.prop", "/data/app/com.x-1/base.apk"};
}

// A NUL byte in a rules file ends the name at the system call: "0\0" must not become "0".
TEST(SafetyRules, NulBytesInARulesFileReachNothing) {
  CleanRoot root;
  lay_out_user_data(root);
  std::string text = "/data/media/0";
  text += '\0';
  text += "\n/sdcard/WhatsApp";
  text += '\0';
  text += ".tmp\n/data/data/com.x";
  text += '\0';
  text += "/cache\n";
  test::write_file(root.host("/data/adb/tidyd/rules.txt"), text);
  reload_rule_files();
  std::vector<std::string> rules = current_rule_files()->rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(clean_with_builtins(rules), 0u);
  for (const std::string& p : user_data()) EXPECT_TRUE(root.has(p)) << p;
}

// Wildcards may not stand in for a protected directory, nor wipe one's content through a
// component that matches every name.
TEST(SafetyRules, WildcardsDoNotReachOrEmptyProtectedDirectories) {
  struct Case {
    const char* rule;
    bool kept;
  } cases[] = {
      {"/data/*/*", false},             // every app's data, every user's storage
      {"/data/data/*/*", false},        // every file of every app
      {"/data/user/0/*/*", false},
      {"/data/user/*/*", false},
      {"/data/media/*/*", false},
      {"/sdcard/*/*", false},           // every top folder of the storage, emptied
      {"/sdcard/**", false},
      {"/sdcard/*?", false},
      {"/sdcard/?*", false},
      {"/sdcard/[a-z]*", false},
      {"/sdcard/!*.log", false},
      {"/storage/emulated/0/*/*/*", false},
      {"/*/media/0/*", false},
      {"/*/*/0/*", false},
      {"/*/*", false},
      {"/*", false},
      {"/d?ta/media/0/*", false},
      {"/data/medi[a]/0", false},
      {"/data/*/0", false},
      {"/proc/1/root/*/*", false},
      {"/proc/1/root/data/*/*", false},
      {"data/*/*", false},
      {"/data/adb/*/*", false},
      // Narrow patterns under protected directories stay usable.
      {"/sdcard/*.tmp", true},
      {"/sdcard/*/cache", true},
      {"/sdcard/*/*.log", true},
      {"/data/data/*/cache", true},
      {"/data/data/*/cache/*", true},
      {"/data/user/*/*/cache/*", true},
      {"/data/tombstones/*", true},
      {"/data/media/0/Download/*.tmp", true},
      {"/sdcard/Android/data/*/cache/*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(kept(c.rule), c.kept) << '"' << c.rule << '"';
}

TEST(SafetyRules, EveryBuiltinPatternPassesTheScreen) {
  for (const char* list : {"regular", "regular_forced", "system", "app", "dy", "qq", "wx"}) {
    std::vector<std::string_view> entries = builtin_list(list);
    EXPECT_FALSE(entries.empty()) << list;
    for (std::string_view e : entries) EXPECT_TRUE(kept(std::string(e))) << list << ": " << e;
  }
}

// Every built-in list, run with the built-in exclusions over a storage full of what users keep
// (downloads still in progress included), removes none of it.
TEST(SafetyRules, BuiltinListsLeaveWhatUsersKeep) {
  std::vector<std::string> keep = {
      "~/Android/data/org.mozilla.firefox/files/film.mkv.part",
      "~/Android/data/com.android.chrome/files/setup.apk.crdownload",
      "~/Android/data/com.game/files/saves/slot1.sav", "~/Android/data/com.tencent.mm/MicroMsg/Download/contract.pdf",
      "~/tencent/MicroMsg/WeiXin/photo.jpg", "~/tencent/QQfile_recv/report.docx", "~/DCIM/Camera/IMG_1.jpg",
      "~/DCIM/Camera/IMG_2.tmp", "~/Pictures/Screenshots/s.png", "~/Documents/trace.log", "~/Download/a.tmp",
      "~/Music/song.mp3", "~/Recordings/r.m4a", "~/Movies/m.mp4", "/data/data/com.x/databases/main.db",
      "/data/data/com.x/files/notes.txt", "/data/user/0/com.x/shared_prefs/p.xml",
      "/data/adb/modules/m/module.prop", "/data/adb/tidyd/settings.conf"};
  CleanRoot root;
  root.lay_out(keep);
  ExclusionSet ex = build_exclusions(nullptr);
  for (const char* list : {"regular", "system", "app", "dy", "qq", "wx"}) {
    PatternList ordinary{builtin_list(list), nullptr};
    PatternList forced;
    if (std::string_view(list) == "regular") forced.builtin = builtin_list("regular_forced");
    run_rules(forced, ordinary, ex);
    for (const std::string& p : keep) EXPECT_TRUE(root.has(p)) << list << ": " << p;
  }
}

// The same wildcard spellings, run for real: nothing of the user's goes.
TEST(SafetyRules, WildcardRulesLeaveUserDataInPlace) {
  CleanRoot root;
  lay_out_user_data(root);
  std::vector<std::string> rules = {"/data/*/*", "/data/data/*/*", "/sdcard/*/*", "/sdcard/**",
                                    "/*/media/0/*", "/proc/1/root/*/*", "/data/user/*/*/*",
                                    "/sdcard/!*.tmp", "/ｓdcard/*", "/sdcard\xe2\x80\x8b/*"};
  EXPECT_EQ(clean_with_builtins(rules), 0u);
  for (const std::string& p : user_data()) EXPECT_TRUE(root.has(p)) << p;
}

// A path exclusion protects its path however a rule spells the way there: through init's view
// of the file system, or with wildcards standing for the canonical storage path.
TEST(SafetyRules, PathExclusionsHoldForEverySpellingOfTheirPath) {
  struct Case {
    const char* rule;
    const char* target;
  } cases[] = {
      {"/proc/1/root/data/adb/tidyd", "/data/adb/tidyd/settings.conf"},
      {"/proc/1/root/data/adb/modules/m", "/data/adb/modules/m/module.prop"},
      {"/proc/1/root/data/data/com.x/databases", "/data/data/com.x/databases/main.db"},
      {"/data/*/com.x/databases", "/data/data/com.x/databases/main.db"},
      {"/data/medi?/0/DCIM/Camera", "~/DCIM/Camera/IMG_1.jpg"},
      {"/data/*/0/WhatsApp/Media", "~/WhatsApp/Media/voice.opus"},
      {"/proc/1/root/data/med*/0/Books/*", "~/Books/novel.epub"},
      {"/sdcard/Android/data/*/files/*.dat", "~/Android/data/com.x/files/save.dat"},
  };
  for (const Case& c : cases) {
    CleanRoot root;
    lay_out_user_data(root);
    EXPECT_EQ(clean_with_builtins({c.rule}, {"/data/data/com.x", "/sdcard/WhatsApp", "/Storage/Emulated/0/Books",
                                                   "/sdcard/Android/data/com.x/files/*"}),
              0u)
        << c.rule;
    EXPECT_TRUE(root.has(c.target)) << c.rule;
  }
}

// An exclusion of the whole tree, in either spelling, protects everything.
TEST(SafetyRules, ExcludingTheRootProtectsEverything) {
  for (const char* exclusion : {"/", "/proc/1/root", "/proc/1/root/"}) {
    CleanRoot root;
    lay_out_user_data(root);
    EXPECT_EQ(clean_with_builtins({"/sdcard/WhatsApp/Media/voice.opus", "/data/data/com.x/databases",
                                   "/proc/1/root/data/app/com.x-1"},
                                  {exclusion}),
              0u)
        << exclusion;
    for (const std::string& p : user_data()) EXPECT_TRUE(root.has(p)) << exclusion << ": " << p;
  }
}

// A matched directory that holds an excluded path is not removed whole with it.
TEST(SafetyRules, ExcludedPathInsideAMatchedDirectorySurvives) {
  CleanRoot root;
  root.lay_out({"~/Android/data/com.x/cache/offline/map.bin", "~/Android/data/com.x/cache/tmp1",
                "~/Android/data/com.z/cache/tmp2"});
  EXPECT_EQ(clean_with_builtins({"/sdcard/Android/data/*/cache"}, {"/sdcard/Android/data/com.x/cache/offline"}),
            1u);
  EXPECT_TRUE(root.has("~/Android/data/com.x/cache/offline/map.bin"));
  EXPECT_FALSE(root.has("~/Android/data/com.z/cache"));
}

// Nothing below the daemon's own directory goes, even for a forced pattern that no exclusion
// filters.
TEST(SafetyRules, DaemonDirectorySurvivesForcedPatterns) {
  CleanRoot root;
  lay_out_user_data(root);
  std::vector<std::string> forced_rules = {"/data/adb/tidyd", "/data/adb/tidyd/*", "/proc/1/root/data/adb/tidyd",
                                           "/data/*/tidyd/settings.conf"};
  std::vector<std::string> none;
  PatternList forced{{}, &forced_rules};
  PatternList ordinary{{}, &none};
  ExclusionSet ex;
  EXPECT_EQ(run_rules(forced, ordinary, ex), 0u);
  EXPECT_TRUE(root.has("/data/adb/tidyd/settings.conf"));
}

// Relative rules walk from the working directory: from inside the device they are screened as
// the absolute paths they name; from outside it they do nothing at all.
TEST(SafetyRules, RelativeRulesAreScreenedFromTheWorkingDirectory) {
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  {
    CleanRoot root;
    lay_out_user_data(root);
    root.lay_out({"~/Download/a.tmp"});
    ASSERT_EQ(chdir(root.host("/data").c_str()), 0);
    EXPECT_EQ(clean_with_builtins({"media/0/*", "media/0", "data/*/*", "./media/0/*", "*/0/*"}), 0u);
    for (const std::string& p : user_data()) EXPECT_TRUE(root.has(p)) << p;
    ASSERT_EQ(chdir(root.host("/data/media/0").c_str()), 0);
    EXPECT_EQ(clean_with_builtins({"WhatsApp/Media/*.opus", "Android/data/com.x/files/*"}), 2u);
    test::TempDir outside;
    test::write_file(outside / "x.tmp", "x");
    ASSERT_EQ(chdir(outside.path().c_str()), 0);
    EXPECT_EQ(clean_with_builtins({"x.tmp", "*.tmp"}), 0u);
    EXPECT_TRUE(test::exists(outside / "x.tmp"));
    ASSERT_EQ(chdir(saved), 0);
  }
}

// Unreasonably long rules and components, empty components and trailing blanks stay harmless.
TEST(SafetyRules, LongAndOddlyShapedRulesAreHarmless) {
  CleanRoot root;
  lay_out_user_data(root);
  std::string deep = "/sdcard";
  for (int i = 0; i < 5000; ++i) deep += "/a";
  std::vector<std::string> rules = {deep, "/sdcard/" + std::string(300, 'x'), "/sdcard/" + std::string(100000, '*'),
                                    "////sdcard////", "/sdcard/ ", "/sdcard/*/ ", "/sdcard/\t*",
                                    "/data/media/0/*\r"};
  EXPECT_EQ(clean_with_builtins(rules), 0u);
  for (const std::string& p : user_data()) EXPECT_TRUE(root.has(p)) << p;
}

}  // namespace
}  // namespace tidyd
