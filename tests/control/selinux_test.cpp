// SELinux rules through the simulated root managers' policy tools.
#include "control/selinux.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/log.h"
#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

// Checks how SELinux contexts become policy rules: context_type picks the type out of a context,
// and apply_socket_policy takes optional contexts for the process, the socket file and the
// directory. Rules that reach the simulated policy tool end up in sepolicy.log, which lines_of
// splits so that their order is compared too. With no tool, the daemon's own logs are read for the
// failures instead. Tests that apply rules reset the log state before and after, so that one
// device's logging does not carry over to the next.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A refused character empties the whole result rather than shortening it, and the 95 and 96
// character rows mark the longest accepted type. The explicit length 14 keeps a trailing NUL,
// since "u:r:magisk:s0" has 13 characters.
TEST(SelinuxContext, TypeIsTheThirdFieldWhenItsCharactersPass) {
  struct Case {
    std::string context, type;
  } cases[] = {
      {"u:r:su:s0", "su"},
      {std::string("u:r:magisk:s0\0", 14), "magisk"},
      {"u:r:ksu\n", "ksu"},
      {"u:object_r:tidyd_socket:s0:c512,c768", "tidyd_socket"},
      {"u:r:my-domain:s0", ""},
      {"u:r:a.b:s0", ""},
      {"u:r::s0", ""},
      {"u:r", ""},
      {"su", ""},
      {"u:r:" + std::string(95, 'x') + ":s0", std::string(95, 'x')},
      {"u:r:" + std::string(96, 'x') + ":s0", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(context_type(c.context), c.type) << c.context;
}

class SelinuxRulesTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SelinuxRulesTest, RulesForTheDaemonSocketAndDirectoryReachTheTool) {
  test::SimDevice dev({std::string("--root-manager=") + GetParam()});
  log_reset_for_test();
  apply_socket_policy({"u:r:su:s0", "u:object_r:tidyd_socket:s0", "u:object_r:socket_device:s0"});
  EXPECT_EQ(lines_of(test::read_file(dev.dir() + "/sepolicy.log")),
            (std::vector<std::string>{
                "typeattribute su mlstrustedsubject",
                "allow appdomain su unix_stream_socket { connectto read write getattr getopt setopt ioctl }",
                "typeattribute tidyd_socket mlstrustedobject",
                "allow appdomain tidyd_socket sock_file { open read write getattr ioctl }",
                "allow appdomain socket_device dir { search getattr }",
            }));
  log_reset_for_test();
}

INSTANTIATE_TEST_SUITE_P(RootManagers, SelinuxRulesTest, ::testing::Values("kernelsu", "apatch", "magisk"));

TEST(SelinuxRules, UnusableContextsYieldNoRules) {
  test::SimDevice dev;
  log_reset_for_test();
  apply_socket_policy({"u:r:my-domain:s0", std::nullopt, "u:object_r:a.b:s0"});
  // An absent tool log and an empty one both mean that no rule was sent.
  EXPECT_FALSE(test::exists(dev.dir() + "/sepolicy.log") &&
               !test::read_file(dev.dir() + "/sepolicy.log").empty());
  log_reset_for_test();
}

TEST(SelinuxRules, WithoutPolicyToolFiveFailuresAreLogged) {
  test::SimDevice dev({"--root-manager=none"});
  log_reset_for_test();
  auto logs = [&] { return test::read_file(dev.host(paths::kMainLog)) + test::read_file(dev.host(paths::kCrashLog)); };
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    // The search resumes one character after each match, so overlapping matches would count too.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  apply_socket_policy({"u:r:su:s0", "u:object_r:tidyd_socket:s0", "u:object_r:socket_device:s0"});
  std::string all = logs();
  // Five rules fail, but the one for the socket file's MLS attribute has a message of its own,
  // which leaves 4 with the general prefix. The newline count of 5 over both logs rules out
  // further lines.
  EXPECT_EQ(count(all, "控制UDS SELinux规则应用失败: "), 4u);
  EXPECT_EQ(count(all, "控制UDS SELinux规则应用失败: typeattribute su mlstrustedsubject\n"), 1u);
  EXPECT_EQ(count(all, "控制UDS SELinux规则应用失败: allow appdomain socket_device dir { search getattr }\n"), 1u);
  EXPECT_EQ(count(all, "控制UDS SELinux socket文件MLS规则应用失败\n"), 1u);
  EXPECT_EQ(count(all, "\n"), 5u) << all;

  // The logs still hold the lines of the first call, so just the message for the missing process
  // context is counted.
  apply_socket_policy({std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(count(logs(), "控制UDS SELinux进程域读取失败\n"), 1u);
  log_reset_for_test();
}

}  // namespace
}  // namespace tidyd
