// SECTION_SET on the memory-management and redirect settings files.
#include "control/sections.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/loop_request.h"
#include "core/paths.h"
#include "core/settings.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// Feeds section_set text of the form "section key value" and checks its reply, the request bits it
// leaves for loop_request_take and the text stored in the section's settings file. The first test
// walks a table of accepted and refused arguments, and the second removes the file and then its
// directory. Both run on a SimDevice, which maps device paths to host paths.
TEST(SectionSet, KeysAndValuesAreCheckedPerSection) {
  test::SimDevice dev;
  struct Case {
    std::string args;
    bool ok;
    std::string_view file;  // where an accepted key lands
    uint32_t request;
  } cases[] = {
      {"suppress 开关 1", true, paths::kSuppressSettings, kReqMemory},
      {"suppress 深度压制 2", true, paths::kSuppressSettings, kReqMemory},
      {"suppress 深度压制 3", false, {}, 0},
      {"suppress 压制方式 冻结", true, paths::kSuppressSettings, kReqMemory},
      {"suppress 压制方式 杀死", true, paths::kSuppressSettings, kReqMemory},
      {"suppress 压制方式 kill", false, {}, 0},
      {"suppress " + std::string(paths::kSuppressIntervalKey) + " 2147483647", true, paths::kSuppressSettings, kReqMemory},
      {"suppress " + std::string(paths::kSuppressUsedKey) + " -1", false, {}, 0},
      {"suppress " + std::string(paths::kSuppressExcludeKey) + " a,b", false, {}, 0},
      {"optimize 可用运存 开启", true, paths::kOptimizeSettings, kReqMemory},
      {"optimize 回收冷却 300", true, paths::kOptimizeSettings, kReqMemory},
      {"optimize 运存压制 maybe", false, {}, 0},
      {"optimize 深度压制 1", false, {}, 0},  // a suppression key in the wrong section
      {"redirect 开关 off", true, paths::kRedirectSettings, kReqRedirect},
      {"redirect 规则 x", false, {}, 0},
      {"memory 开关 1", false, {}, 0},
      {"suppress 开关", false, {}, 0},
      {"suppress", false, {}, 0},
  };
  for (const Case& c : cases) {
    // Drops whatever an earlier row or the setup left pending, so the request taken after the call
    // belongs to this row. A refused row expects 0.
    loop_request_take();
    EXPECT_EQ(section_set(c.args), c.ok ? "UPDATED\n" : "INVALID_SET\n") << c.args;
    EXPECT_EQ(loop_request_take(), c.request) << c.args;
    if (!c.ok) continue;
    // Cuts at the first space twice: "suppress 深度压制 2" leaves "深度压制 2", which gives the key 深度压制
    // and the value 2.
    std::string key = c.args.substr(c.args.find(' ') + 1);
    std::string value = key.substr(key.find(' ') + 1);
    key = key.substr(0, key.find(' '));
    std::string text = test::read_file(dev.host(c.file));
    EXPECT_EQ(config_get(text, key).value_or("<none>"), value) << c.args;
  }
}

TEST(SectionSet, MissingFileIsCreatedAndAFailedWriteIsRefused) {
  test::SimDevice dev;
  ASSERT_EQ(unlink(dev.host(paths::kRedirectSettings).c_str()), 0);
  EXPECT_EQ(section_set("redirect 开关 1"), "UPDATED\n");
  EXPECT_EQ(test::read_file(dev.host(paths::kRedirectSettings)), "开关=1\n");
  // Without the directory the file cannot be created again. The take on the next line clears the
  // request of the earlier success, so the final 0 shows that a refused write posts nothing.
  ASSERT_EQ(test::sh("rm -rf '" + dev.host(paths::kDataDir) + "'"), 0);
  loop_request_take();
  EXPECT_EQ(section_set("redirect 开关 0"), "INVALID_SET\n");
  EXPECT_EQ(loop_request_take(), 0u);
}

}  // namespace
}  // namespace tidyd
