// The tables behind a compile run: modes, selections, list parsing, backup files, texts.
#include <gtest/gtest.h>

#include "compile/acceleration.h"
#include "compile/compile_progress.h"
#include "compile/compile_run.h"
#include "compile/compile_settings.h"
#include "compile/compiler_scan.h"
#include "compile/package_source.h"

namespace tidyd::test {
namespace {

TEST(CompileSettings, ModesAreComparedExactlyAndAnEmptyModeIsSpeed) {
  struct Case {
    const char* text;
    const char* mode;
    int code;
  } cases[] = {
      {"", "speed", kModeSpeed},
      {"编译模式=\n", "speed", kModeSpeed},
      {"编译模式 =  everything \n", "everything", kModeEverything},
      {"编译模式=everything-profile", "everything-profile", kModeEverythingProfile},
      {"编译模式=speed-profile\n编译模式=space\n", "speed-profile", kModeSpeedProfile},  // first wins
      {"# 编译模式=space\n编译模式=reset\n", "reset", kModeReset},
      {"编译模式=space", "space", kModeSpace},
      {"编译模式=SPEED", "SPEED", kModeUnsupported},
      {"编译模式=Speed-Profile", "Speed-Profile", kModeUnsupported},
      {"编译模式=verify", "verify", kModeUnsupported},
  };
  for (const Case& c : cases) {
    CompileSettings s = parse_compile_settings(c.text);
    EXPECT_EQ(s.mode, c.mode) << c.text;
    EXPECT_EQ(compile_mode_code(s.mode), c.code) << c.text;
  }
}

TEST(CompileSettings, BooleansTakeTheSettingsWords) {
  CompileSettings s = parse_compile_settings("强制重新编译=开启\n加速编译=yes\n自动编译=on\n重启检查编译=maybe\n");
  EXPECT_TRUE(s.force);
  EXPECT_TRUE(s.accelerate);
  EXPECT_TRUE(s.auto_compile);
  EXPECT_FALSE(s.reboot_check);  // not a boolean word: the default
  EXPECT_FALSE(parse_compile_settings("加速编译=关闭").accelerate);
}

TEST(CompileSettings, SelectionByFlagAndByUid) {
  struct Case {
    const char* apps;
    const char* flag;
    bool keeps_system;  // uid 1000
    bool keeps_9999;
    bool keeps_app;  // uid 10000
  } cases[] = {
      {"app", "-3", false, false, true},
      {"system", "-s", true, true, false},
      {"", "", true, true, true},
      {"全部", "", true, true, true},
      {"APP", "", true, true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(selection_flag(c.apps), c.flag) << c.apps;
    EXPECT_EQ(selection_keeps_uid(c.apps, 1000), c.keeps_system) << c.apps;
    EXPECT_EQ(selection_keeps_uid(c.apps, 9999), c.keeps_9999) << c.apps;
    EXPECT_EQ(selection_keeps_uid(c.apps, 10000), c.keeps_app) << c.apps;
  }
}

TEST(PackageSource, PmLinesAndListFileLines) {
  EXPECT_EQ(parse_pm_list("package:a.b\r\nnoise\npackage:c\npackage:\n"),
            (std::vector<std::string>{"a.b", "c", ""}));
  auto lines = parse_package_list_file(
      "com.x 10123 0 /data/user/0/com.x default 3003\n"
      "garbage\n"
      "com.y notanumber 0\n"
      " 1000 leading blank\n"
      "android 1000\r\n"
      "\x01\x02\x03 \n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].name, "com.x");
  EXPECT_EQ(lines[0].uid, 10123);
  EXPECT_EQ(lines[1].name, "android");
  EXPECT_EQ(lines[1].uid, 1000);
}

TEST(PropertyBackup, OnlyThreeWholeLinesWithoutOurOwnValueAreABackup) {
  struct Case {
    std::string text;
    bool usable;
  } cases[] = {
      {"8\n\n0,1,2,3\n", true},
      {"4\n-5\n\nextra line\n", true},
      {"8\n-20\n0,1\n", false},  // the raised value: written by a run, not from before
      {"8\n\n", false},
      {"8\n\n0,1", false},  // the last line was cut off
      {std::string("8\n\0\n0\n", 7), false},
      {std::string(200, 'x') + "\n\n\n", false},
  };
  for (const Case& c : cases) {
    std::string values[3];
    EXPECT_EQ(parse_property_backup(c.text, values), c.usable) << c.text;
  }
  std::string values[3];
  ASSERT_TRUE(parse_property_backup("8\n\n0,1,2,3\n", values));
  EXPECT_EQ(values[0], "8");
  EXPECT_EQ(values[1], "");
  EXPECT_EQ(values[2], "0,1,2,3");
}

TEST(CompileTexts, TitleSummaryAndProgress) {
  EXPECT_EQ(compile_title("speed", false), "应用编译【speed】🏔️");
  EXPECT_EQ(compile_title("reset", true), "应用编译【reset】(极速)🏔️");
  EXPECT_EQ(compile_summary("speed", 3, 1, false, false), "应用编译【speed】模式编译完成，成功 3 个，失败 1 个");
  EXPECT_EQ(compile_summary("space", 2, 0, true, true), "应用编译【space】模式编译已取消，成功 2 个（强制）");
  EXPECT_EQ(progress_text(2, 5, "com.x", 7), "【2/5】com.x 正在编译 7s 点击停止编译");
  EXPECT_EQ(cut_utf8("ab编", 4), "ab");
  EXPECT_EQ(cut_utf8("ab编", 5), "ab编");
}

}  // namespace
}  // namespace tidyd::test
