// APPLY and APPLY_CHECKED: path rules and the installer run through the shell.
#include "control/apply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "core/paths.h"
#include "storage/storage_roots.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// As the daemon wires it: paths under shared storage mapped through the storage roots.
std::string apply_wired(std::string_view path, bool checked) { return apply_file(path, checked, canonical_storage_path); }

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device's installer records what it was given and exits with the status asked for.
    installer_ = dev.host(paths::kKsudPaths[0]);
    test::write_file(installer_, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dev.dir() +
                                     "/installer.args'\nexit $(cat '" + dev.dir() + "/installer.status' 2>/dev/null || echo 0)\n");
    chmod(installer_.c_str(), 0755);
    test::make_dirs(dev.host("/data/local/tmp"));
  }
  std::vector<std::string> installer_args() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(dev.dir() + "/installer.args"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool installer_ran() const { return test::exists(dev.dir() + "/installer.args"); }

  test::SimDevice dev;
  std::string installer_;
};

TEST_F(ApplyTest, PathsOutsideTheAllowedFormAreRefusedAndRunNothing) {
  const std::string pwned = dev.dir() + "/pwned";
  const std::string cases[] = {
      "",
      "/",
      "module.zip",
      "/data/local/tmp/../tmp/m.zip",
      "/sdcard/../../data/local/tmp/m.zip",
      "/data/local/tmp/a b.zip",
      "/data/local/tmp/$(touch " + pwned + ").zip",
      "/data/local/tmp/`touch " + pwned + "`.zip",
      "/data/local/tmp/m.zip;touch " + pwned,
      "/data/local/tmp/m.zip|touch",
      "/data/local/tmp/m.zip&&id",
      "/data/local/tmp/'q'.zip",
      "/data/local/tmp/\"q\".zip",
      "/data/local/tmp/m*.zip",
      "/data/local/tmp/m.zip\ntouch",
      "/data/local/tmp/模块.zip",
      "/data/local/tmp/" + std::string(465, 'a'),  // 481 bytes
      "/sdcard/" + std::string(460, 'a'),          // fits as given, too long once mapped to its real root
  };
  for (const std::string& p : cases) {
    EXPECT_EQ(apply_wired(p, false), "INVALID_PATH\n") << p;
    EXPECT_EQ(apply_wired(p, true), "INVALID_PATH\n") << p;
  }
  EXPECT_FALSE(installer_ran());
  EXPECT_FALSE(test::exists(pwned));
}

TEST_F(ApplyTest, MissingEmptyOrNonRegularFileIsMissing) {
  test::write_file(dev.host("/data/local/tmp/empty.zip"), "");
  test::make_dirs(dev.host("/data/local/tmp/dir.zip"));
  for (const char* p : {"/data/local/tmp/none.zip", "/data/local/tmp/empty.zip", "/data/local/tmp/dir.zip",
                        "/data/local/tmp/" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_EQ(apply_wired(p, false), "MISSING_FILE\n") << p;
  EXPECT_EQ(apply_wired("/data/local/tmp/" + std::string(464, 'a'), false), "MISSING_FILE\n") << "480 bytes pass";
  EXPECT_FALSE(installer_ran());
}

TEST_F(ApplyTest, InstallerGetsThePathAsOneArgumentAndItsStatusDecides) {
  test::write_file(dev.host("/data/media/0/Download/mod-1+x_y.zip"), "PK");
  EXPECT_EQ(apply_wired("/sdcard/Download/mod-1+x_y.zip", false), "OK\n");
  EXPECT_EQ(installer_args(), (std::vector<std::string>{"module", "install", dev.host("/data/media/0/Download/mod-1+x_y.zip")}));

  test::write_file(dev.dir() + "/installer.status", "3");
  EXPECT_EQ(apply_wired("/storage/emulated/0/Download/mod-1+x_y.zip", false), "APPLY_FAIL\n")
      << "status 3 refuses only in the checked form";
  test::write_file(dev.dir() + "/installer.status", "1");
  EXPECT_EQ(apply_wired("/storage/self/primary/Download/mod-1+x_y.zip", false), "APPLY_FAIL\n");

  ASSERT_EQ(unlink(installer_.c_str()), 0);
  EXPECT_EQ(apply_wired("/sdcard/Download/mod-1+x_y.zip", false), "APPLY_FAIL\n") << "no root manager";
}

TEST_F(ApplyTest, CheckedFormRefusesBrokenZipsAndZipsWithoutModuleProp) {
  test::TempDir where;
  if (test::sh("command -v zip >/dev/null && command -v unzip > '" + where / "unzip" + "'") != 0)
    GTEST_SKIP() << "zip/unzip missing";
  // The device's unzip is the host's, by its full path (the device's PATH would find this script).
  std::string host_unzip = test::read_file(where / "unzip");
  host_unzip.pop_back();
  test::write_file(dev.host(paths::kUnzip), "#!/bin/sh\nexec '" + host_unzip + "' \"$@\"\n");
  chmod(dev.host(paths::kUnzip).c_str(), 0755);
  const std::string tmp = dev.host("/data/local/tmp");
  ASSERT_EQ(test::sh("cd '" + tmp + "' && printf 'id=m\\n' > module.prop && printf x > other.txt && "
                     "zip -q good.zip module.prop other.txt && zip -q noprop.zip other.txt && "
                     "head -c 100 good.zip > broken.zip && rm module.prop other.txt"),
            0);
  EXPECT_EQ(apply_wired("/data/local/tmp/good.zip", true), "OK\n");
  EXPECT_EQ(installer_args().back(), tmp + "/good.zip");
  unlink((dev.dir() + "/installer.args").c_str());
  EXPECT_EQ(apply_wired("/data/local/tmp/noprop.zip", true), "APPLY_REFUSED\n");
  EXPECT_EQ(apply_wired("/data/local/tmp/broken.zip", true), "APPLY_REFUSED\n");
  EXPECT_FALSE(installer_ran()) << "a refused zip never reaches the installer";
  EXPECT_EQ(apply_wired("/data/local/tmp/noprop.zip", false), "OK\n") << "the plain form does not check";
}

}  // namespace
}  // namespace tidyd
