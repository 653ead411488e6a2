// Package states from the package manager's dump, installed packages, companion identity.
#include "notify/package_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// The output columns after the name are hidden, disabled and suspended. The number in a fixture
// row is the enabled state: 2 comes out as disabled, 0 and 3 do not.
TEST(PackageStates, UserZeroLineGivesHiddenDisabledSuspended) {
  test::SimDevice dev;
  test::write_file(dev.dir() + "/fixtures/packages",
                   "com.a.b 10301 user 2 true false 1\n"
                   "com.x.y 10302 user 0 false true 1\n"
                   "com.z.w 10303 system 3 false false 1\n"
                   "com.q.r 10304 system 2 true true 1\n");
  // The dump's hidden system packages repeat the system apps in their factory state: only the
  // installed state counts, once per package.
  EXPECT_EQ(PackageIndex::package_states(), std::string(paths::kPackageStatesHeader) +
                                                "com.a.b\t1\t1\t0\n"
                                                "com.x.y\t0\t0\t1\n"
                                                "com.z.w\t0\t0\t0\n"
                                                "com.q.r\t1\t1\t1\n");
}

// A package without a user line is left out. For neg.state the line of user 10 is passed over and
// the first line of user 0 counts, giving 0 0 1, with -1 not taken as disabled. The last package
// shows that indentation does not matter.
TEST(PackageStates, DumpVariantsAndFailure) {
  test::SimDevice dev;
  // A dump in which a package lacks its user line, one has a negative state, and other users come first.
  test::write_file(dev.dir() + "/dump",
                   "Packages:\n"
                   "  Package [no.user.line] (1):\n"
                   "    userId=10001\n"
                   "  Package [neg.state] (2):\n"
                   "    User 10: ceDataInode=0 installed=true hidden=true suspended=true enabled=2\n"
                   "    User 0: ceDataInode=1 installed=true hidden=false suspended=true enabled=-1\n"
                   "    User 0: ceDataInode=1 installed=true hidden=true suspended=true enabled=2\n"
                   "Package [flush.left]:\n"
                   "User 0: hidden=true suspended=false enabled=2 instant=false\n");
  const std::string dumpsys = dev.host(paths::kDumpsys);
  test::write_file(dumpsys, "#!/bin/sh\ncat '" + dev.dir() + "/dump'\n");
  // The script replaces the device's dumpsys and has to be executable to be run in its place.
  chmod(dumpsys.c_str(), 0755);
  EXPECT_EQ(PackageIndex::package_states(),
            std::string(paths::kPackageStatesHeader) + "neg.state\t0\t0\t1\nflush.left\t1\t1\t0\n");

  test::write_file(dumpsys, "#!/bin/sh\nexit 1\n");
  // A failed dump gives this single line in place of the header, so it cannot be mistaken for a
  // device without packages.
  EXPECT_EQ(PackageIndex::package_states(), "FAIL PACKAGE_STATES\n");
}

TEST(InstalledPackages, ListFromThePackageManagerOrTheSavedList) {
  test::SimDevice dev;
  auto all = PackageIndex::installed_packages();
  ASSERT_FALSE(all.empty());
  EXPECT_NE(std::find(all.begin(), all.end(), "com.tencent.mm"), all.end());
  // "-3" asks for third-party packages alone, so a system package must be missing.
  auto user = PackageIndex::installed_packages("-3");
  EXPECT_EQ(std::find(user.begin(), user.end(), "com.android.systemui"), user.end());

  test::make_dirs(dev.dir() + "/fixtures/fail");
  test::write_file(dev.dir() + "/fixtures/fail/pm", "1");
  // The filtered call came after the full one, so this also shows that a partial list does not
  // replace the saved one.
  EXPECT_EQ(PackageIndex::installed_packages(), all) << "the last full list stands in";
}

// The basic rule takes 1 to 255 letters, digits, underscores and dots. The strict one also wants
// at least two parts with no empty part between or around the dots, so "comx" and 255 letters
// without a dot fail it.
TEST(PackageNames, BasicAndStrictRules) {
  struct Case {
    std::string name;
    bool basic, strict;
  } cases[] = {
      {"com.example.app", true, true}, {"com_x.y2", true, true}, {"comx", true, false},
      {".com.x", true, false},         {"com.x.", true, false},  {"com..x", true, false},
      {"", false, false},              {"com-x.y", false, false}, {"com/x", false, false},
      {std::string(255, 'a'), true, false}, {std::string(256, 'a'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PackageIndex::is_valid_name(c.name, false), c.basic) << c.name;
    EXPECT_EQ(PackageIndex::is_valid_name(c.name, true), c.strict) << c.name;
  }
}

TEST(CompanionIdentity, TrustedListOnlyAndAppUidRange) {
  if (!test::is_root()) GTEST_SKIP() << "package lists must belong to root or system";
  test::SimDevice dev;
  // Without the data directories the identity can come from the package list alone, which is what
  // the cases vary.
  for (std::string_view d : paths::kCompanionDataDirs) test::sh("rm -rf '" + dev.host(d) + "'");
  const std::string list = dev.host(paths::kSystemPackageList);
  struct Case {
    std::string line;
    mode_t mode;
    std::optional<unsigned> uid;
  } cases[] = {
      {"io.tidyd.companion 10250 0 /data/user/0/io.tidyd.companion default none", 0640, 10250},
      {"io.tidyd.companion 10250 0 /data/user/0/io.tidyd.companion default none", 0660, std::nullopt},
      {"io.tidyd.companion 9999 0 /data/user/0/io.tidyd.companion default none", 0640, std::nullopt},
      {"io.tidyd.companion 100000 0 /data/user/0/io.tidyd.companion default none", 0640, std::nullopt},
      {"io.tidyd.companion.extra 10251 0 /x default none", 0640, std::nullopt},
  };
  // The same line is accepted with mode 0640 and refused with 0660, where the group may write.
  // 9999 and 100000 lie outside the app uid range, and a longer name that merely begins with the
  // package does not match.
  for (const Case& c : cases) {
    test::write_file(list, c.line + "\n");
    // Set in each round, because the file may still carry the mode of the case before.
    ASSERT_EQ(chmod(list.c_str(), c.mode), 0);
    auto id = PackageIndex::companion_identity();
    EXPECT_EQ(id ? std::optional<unsigned>(id->uid) : std::nullopt, c.uid) << c.line << " mode " << c.mode;
  }
}

}  // namespace
}  // namespace tidyd
