// The protected uids and processes: never frozen, whatever their ranking, on every source of the
// home screen and the keyboard.
#include "memory/protected_uids.h"

#include <gtest/gtest.h>

#include "memory/freezer.h"
#include "memory/memory_fixture.h"
#include "memory/process_table.h"

namespace tidyd {
namespace {

namespace pt = process_table;

TEST(ProtectedSources, RoleHolderAndKeyboardParse) {
  struct Case {
    std::string text;
    std::string home, input;
  } cases[] = {
      {R"(<role name="android.app.role.HOME"><holder name="com.miui.home" /></role>)", "com.miui.home", ""},
      {R"(<role name="android.app.role.SMS"><holder name="a.b" /></role>)", "", ""},
      {R"(<setting name="default_input_method" value="com.baidu.input_mi/.ImeService" />)", "", "com.baidu.input_mi"},
      {"android.app.role.HOME holder \"" + std::string(200, 'x'), std::string(79, 'x'), ""},
      {"default_input_method value=\"", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(protected_uids::home_package_from_roles(c.text), c.home) << c.text;
    EXPECT_EQ(protected_uids::input_package_from_settings(c.text), c.input) << c.text;
  }
}

struct RolesCase {
  const char* option;
  const char* why;
};

class ProtectedTable : public ::testing::TestWithParam<RolesCase> {};

// One process per kind of protection, each ranked as expendable as it gets; one plain app beside
// them shows that the sweep did run.
TEST_P(ProtectedTable, NothingProtectedIsFrozen) {
  std::vector<std::string> options;
  if (*GetParam().option) options.push_back(GetParam().option);
  test::MemoryDevice mem(options);
  TIDYD_SKIP_WITHOUT(mem);
  if (!mem.sandbox().why().empty()) GTEST_SKIP() << mem.sandbox().why();
  test::FreshMemoryState state;
  g_freeze_mode.store(true);
  protected_uids::refresh_now();
  auto snap = protected_uids::snapshot();
  EXPECT_EQ(snap.home_package, "com.android.launcher3");
  EXPECT_EQ(snap.input_package, "com.google.android.inputmethod.latin");

  test::TempDir tmp;  // programs named sh and su give their processes those short names
  for (const char* tool : {"sh", "su"}) ASSERT_EQ(symlink("/bin/sleep", (tmp / tool).c_str()), 0);
  struct Case {
    const char* what;
    int uid;
    const char* name;
    std::string program = "/bin/sleep";
  } cases[] = {
      {"home screen", 10100, "home.worker"},
      {"keyboard", 10101, "ime.worker"},
      {"system ui package", 10089, "ui.worker"},
      {"further system package", 10250, "companion.worker"},
      {"protected name", 10150, "com.android.systemui:screenshot"},
      {"launcher name", 10203, "com.vendor.launcher"},
      {"shell", 10204, "sh", tmp / "sh"},
      {"root tool", 10123, "su", tmp / "su"},
  };
  std::vector<test::TestProcess> procs;
  for (const Case& c : cases) procs.push_back(mem.start(c.uid, 999, c.name, true, c.program));
  // A root process inside an app's group.
  test::TestProcess root = mem.start(0, 999, "rootd");
  mem.place(root.pid, 10205);
  test::TestProcess plain = mem.start(10202, 999, "com.tencent.mobileqq");

  EXPECT_EQ(Freezer::instance().sweep(pt::proc_dir()), 1);
  EXPECT_TRUE(mem.frozen(plain.pid));
  for (size_t i = 0; i < procs.size(); ++i) EXPECT_FALSE(mem.frozen(procs[i].pid)) << cases[i].what;
  EXPECT_FALSE(mem.frozen(root.pid)) << "root";
  // Asked one by one, without force, the answer is the same.
  for (const Case& c : cases) EXPECT_FALSE(Freezer::instance().freeze_check(c.uid, false, pt::proc_dir(), nullptr, 0)) << c.what;
  for (size_t i = 0; i < procs.size(); ++i) EXPECT_FALSE(mem.frozen(procs[i].pid)) << cases[i].what;
  EXPECT_TRUE(protected_uids::is_protected_uid(1000));
  EXPECT_TRUE(protected_uids::is_protected_uid(10101));
  EXPECT_FALSE(protected_uids::is_protected_uid(10202));
  EXPECT_TRUE(protected_uids::is_excluded_from_foreground(10101));
  EXPECT_FALSE(protected_uids::is_excluded_from_foreground(10100));  // the home screen can be in front
  Freezer::instance().thaw_all();
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ProtectedTable,
    ::testing::Values(RolesCase{"", "role and settings files"}, RolesCase{"--memory-roles=nohome", "no home role"},
                      RolesCase{"--memory-roles=none", "no system files: the fallback lists"},
                      RolesCase{"--memory-roles=garbage", "noise in both files"}),
    [](const auto& info) {
      std::string o = info.param.option;
      return o.empty() ? std::string("files") : o.substr(o.find('=') + 1);
    });

}  // namespace
}  // namespace tidyd
