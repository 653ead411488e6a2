// The SELinux rules through each root manager's policy tool as a phone has it: one call for all
// rules, and a tool that exits 0 on a statement it refused.
#include <gtest/gtest.h>

#include "control/selinux.h"
#include "core/log.h"
#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

const SelinuxContexts kContexts{"u:r:su:s0", "u:object_r:tidyd_socket:s0", "u:object_r:socket_device:s0"};

size_t policy_calls(const test::SimDevice& dev) {
  size_t n = 0;
  for (const auto& c : dev.journal_calls())
    if (!c.empty() && (c[0] == "ksud" || c[0] == "apd" || c[0] == "magiskpolicy")) ++n;
  return n;
}

std::string logs(const test::SimDevice& dev) {
  return test::read_file(dev.host(paths::kMainLog)) + test::read_file(dev.host(paths::kCrashLog));
}

TEST(PolicyTools, EveryRootManagerTakesAllRulesInOneCall) {
  for (const char* manager : {"kernelsu", "apatch", "apatch-legacy", "magisk"}) {
    test::SimDevice dev({std::string("--root-manager=") + manager});
    log_reset_for_test();
    apply_socket_policy(kContexts);
    EXPECT_EQ(policy_calls(dev), 1u) << manager;
    EXPECT_EQ(test::read_file(dev.dir() + "/sepolicy.log"),
              "typeattribute su mlstrustedsubject\n"
              "allow appdomain su unix_stream_socket { connectto read write getattr getopt setopt ioctl }\n"
              "typeattribute tidyd_socket mlstrustedobject\n"
              "allow appdomain tidyd_socket sock_file { open read write getattr ioctl }\n"
              "allow appdomain socket_device dir { search getattr }\n")
        << manager;
    EXPECT_EQ(logs(dev), "") << manager;
    log_reset_for_test();
  }
}

TEST(PolicyTools, RulesTheToolRefusedAreLoggedAlthoughItExitedZero) {
  for (const char* manager : {"kernelsu", "magisk"}) {
    test::SimDevice dev({std::string("--root-manager=") + manager});
    test::write_file(dev.dir() + "/fixtures/sepolicy_unknown", "tidyd_socket\n");  // a policy without it
    log_reset_for_test();
    apply_socket_policy(kContexts);
    const std::string all = logs(dev);
    EXPECT_NE(all.find("控制UDS SELinux socket文件MLS规则应用失败\n"), std::string::npos) << manager << all;
    EXPECT_NE(all.find("控制UDS SELinux规则应用失败: allow appdomain tidyd_socket sock_file { open read write getattr ioctl }\n"),
              std::string::npos)
        << manager << all;
    EXPECT_EQ(all.find("su mlstrustedsubject"), std::string::npos) << manager << all;  // that one went in
    EXPECT_EQ(all.find("socket_device"), std::string::npos) << manager << all;
    log_reset_for_test();
  }
}

}  // namespace
}  // namespace tidyd
