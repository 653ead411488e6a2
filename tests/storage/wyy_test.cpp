#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "core/log.h"
#include "core/paths.h"
#include "notify/notifier.h"
#include "storage/fetcher.h"
#include "storage/wyy_task.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using test::SimDevice;

std::vector<std::string> links_of(const RuleList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.size(); ++i) {
    std::string_view link;
    if (rule_link(list.rule(i), link)) out.emplace_back(link);
  }
  return out;
}

TEST(WyyRules, ExpiredEmptyAndPaddedLines) {
  struct Case {
    std::string text;
    size_t rules;
    std::vector<std::string> links;
  } cases[] = {
      {"0old\n\n  word  \n", 2, {"word"}},
      {"a\r\nb\r\n", 2, {"a", "b"}},
      {"0a\n0b\n", 2, {}},
      {"\n\n\r\n", 0, {}},
      {"  \t\nlast-without-line-feed", 2, {"last-without-line-feed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RuleList list;
    list.text = c.text;
    add_rules(list, list.text);
    EXPECT_EQ(list.size(), c.rules);
    EXPECT_EQ(links_of(list), c.links);
  }
}

// A device whose fake download tools answer from fixtures of the test's own.
struct WyyDevice : SimDevice {
  explicit WyyDevice(const std::vector<std::string>& options = {"--download-tools"}) : SimDevice(options) {
    fetcher_reset_for_test();
    log_reset_for_test();
  }
  ~WyyDevice() {
    Notifier::wait_idle(5000);
    fetcher_reset_for_test();
    fetcher_set_clock_for_test(nullptr);
    fetcher_set_time_limit_for_test(0);
    log_reset_for_test();
  }
  void fixture(const std::string& rel, std::string_view body) const {
    test::make_dirs(std::filesystem::path(dir() + "/fixtures/" + rel).parent_path());
    test::write_file(dir() + "/fixtures/" + rel, body);
  }
  // Calls of one tool, by their last argument (the address).
  std::vector<std::string> addresses(const std::string& tool) const {
    std::vector<std::string> out;
    for (auto& call : journal_calls())
      if (call[0] == tool) out.push_back(call.back());
    return out;
  }
  std::string main_log() const { return test::read_file(host(paths::kMainLog)); }
};

// The fixture name of one call's last argument, as the fake tools look it up.
std::string by_address(std::string_view kind, std::string_view tool, std::string_view address) {
  std::string a(address);
  std::replace(a.begin(), a.end(), '/', '_');
  return std::string(kind) + "/" + std::string(tool) + "@" + a;
}

TEST(WyyFetch, FirstAddressWithARuleWins) {
  WyyDevice dev;
  dev.fixture("http/cdn.jsdelivr.net/wyy.txt", "\n\r\n\n");  // exit 0, no rule: the next address
  dev.fixture("http/wyy.txt", "0x\nlink-one\n");
  RuleList list = Fetcher::fetch_rules(false);
  EXPECT_EQ(links_of(list), (std::vector<std::string>{"link-one"}));
  EXPECT_EQ(dev.addresses("curl"), (std::vector<std::string>{std::string(paths::kWyyAddresses[0]),
                                                             std::string(paths::kWyyAddresses[1])}));
  auto calls = dev.journal_calls();
  EXPECT_EQ(calls[0], (std::vector<std::string>{"curl", "-f", "-sSL", "--retry", "0", "--connect-timeout", "2",
                                                "--max-time", "6", std::string(paths::kWyyAddresses[0])}));
}

TEST(WyyFetch, EveryAddressInTurnThenWgetThenTheBuiltInRules) {
  WyyDevice dev;
  dev.fixture("http/x", "");  // the network answers, but not with the list
  EXPECT_EQ(links_of(Fetcher::fetch_rules(false)), links_of([] {
              RuleList b;
              for (auto r : paths::kWyyBuiltinRules) b.text.append(r).append("\n");
              add_rules(b, b.text);
              return b;
            }()));
  auto calls = dev.journal_calls();
  ASSERT_EQ(calls.size(), 11u);  // every curl address, then wget with the primary one
  EXPECT_EQ(calls[10][0], "wget");
  EXPECT_EQ(calls[10].back(), paths::kWyyAddresses[9]);
  auto has = [](const std::vector<std::string>& c, const char* a) { return std::find(c.begin(), c.end(), a) != c.end(); };
  EXPECT_TRUE(has(calls[7], "Accept: application/vnd.github.raw"));
  EXPECT_FALSE(has(calls[7], "--ipv4"));
  EXPECT_TRUE(has(calls[9], "--ipv4") && has(calls[9], "--http1.1"));
  EXPECT_FALSE(has(calls[0], "-H") || has(calls[0], "--ipv4"));
}

TEST(WyyFetch, OutputPastTheCapIsDroppedAndStillCounts) {
  WyyDevice dev;
  std::string big;
  while (big.size() < 300000) big += "link-" + std::to_string(big.size()) + "\n";
  dev.fixture("http/wyy.txt", big);
  RuleList list = Fetcher::fetch_rules(false);
  EXPECT_EQ(list.text.size(), paths::kFetchCap);
  EXPECT_EQ(list.text, big.substr(0, paths::kFetchCap));
  ASSERT_FALSE(list.empty());
  std::string_view last = list.rule(list.size() - 1);
  EXPECT_EQ(last, std::string_view(big).substr(big.rfind('\n', paths::kFetchCap - 1) + 1,
                                               paths::kFetchCap - big.rfind('\n', paths::kFetchCap - 1) - 1));
  EXPECT_EQ(dev.addresses("curl").size(), 1u);
}

TEST(WyyFetch, AHungDownloadIsEndedAndTheNextAddressTried) {
  WyyDevice dev;
  fetcher_set_time_limit_for_test(1);
  dev.fixture("http/wyy.txt", "link\n");
  dev.fixture(by_address("delay", "curl", paths::kWyyAddresses[0]), "60");
  EXPECT_EQ(links_of(Fetcher::fetch_rules(false)), (std::vector<std::string>{"link"}));
  EXPECT_EQ(dev.addresses("curl").size(), 2u);
}

TEST(WyyFetch, WgetAndMultiCallProgramsAndNoProgramAtAll) {
  {
    WyyDevice dev({"--download-tools=wget"});
    dev.fixture("http/wyy.txt", "by-wget\n");
    EXPECT_EQ(links_of(Fetcher::fetch_rules(false)), (std::vector<std::string>{"by-wget"}));
    auto calls = dev.journal_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"wget", "-q", "--timeout=6", "--tries=1", "-O", "-",
                                                  std::string(paths::kWyyAddresses[9])}));
  }
  {
    WyyDevice dev;
    dev.fixture("http/wyy.txt", "by-toolbox\n");
    std::string box = "/data/adb/ksu/bin/busybox";
    test::make_dirs(dev.host("/data/adb/ksu/bin"));
    std::filesystem::copy_file(dev.host("/system/bin/curl"), dev.host(box));
    std::filesystem::remove(dev.host("/system/bin/curl"));
    setenv(std::string(paths::kCurlEnv).c_str(), box.c_str(), 1);
    EXPECT_EQ(Fetcher::locate_curl(), box);
    EXPECT_EQ(links_of(Fetcher::fetch_rules(false)), (std::vector<std::string>{"by-toolbox"}));
    unsetenv(std::string(paths::kCurlEnv).c_str());
    EXPECT_EQ(dev.journal_calls().at(0).at(1), "curl");
  }
  {
    WyyDevice dev(std::vector<std::string>{});
    EXPECT_EQ(Fetcher::locate_curl(), "");
    ProbeResult p = Fetcher::probe();
    EXPECT_EQ(p.verdict, Reach::None);
    EXPECT_TRUE(p.skip_download);
    EXPECT_TRUE(dev.journal_calls().empty());
  }
}

std::atomic<long long> g_now{1000};
long long fake_clock() { return g_now.load(); }

TEST(WyyProbe, VerdictsAreCachedForTheirTime) {
  WyyDevice dev;
  fetcher_set_clock_for_test(fake_clock);
  g_now = 1000;
  dev.fixture("http/index", "ok");
  EXPECT_EQ(Fetcher::probe().verdict, Reach::Reachable);
  EXPECT_FALSE(Fetcher::probe().skip_download);
  EXPECT_EQ(dev.addresses("curl").size(), 1u);
  g_now = 1020;
  Fetcher::probe();
  EXPECT_EQ(dev.addresses("curl").size(), 1u);
  g_now = 1031;
  Fetcher::probe();
  EXPECT_EQ(dev.addresses("curl").size(), 2u);
  g_now = 1000;  // a verdict from the future is not trusted
  Fetcher::probe();
  EXPECT_EQ(dev.addresses("curl").size(), 3u);

  // No host resolves: unreachable, yet the download is still tried.
  test::sh("rm -rf '" + dev.dir() + "/fixtures/http'");
  fetcher_reset_for_test();
  ProbeResult p = Fetcher::probe();
  EXPECT_EQ(p.verdict, Reach::Unreachable);
  EXPECT_FALSE(p.skip_download);
}

TEST(WyyTask, OpensTheFirstValidLinkInTheApp) {
  WyyDevice dev({"--download-tools", "--wyy-list"});
  dev.fixture("http/index", "ok");
  EXPECT_EQ(run_wyy_task(), 0);
  std::vector<std::string> am;
  for (auto& c : dev.journal_calls())
    if (c[0] == "am" && c[1] == "start") am = c;
  EXPECT_EQ(am, (std::vector<std::string>{"am", "start", "-a", "android.intent.action.VIEW", "-d",
                                          "orpheus://nm/vip/redeem?code=SIMDEVICE", "-p", "com.netease.cloudmusic"}));
  EXPECT_NE(dev.main_log().find("✅ 已为你领取会员"), std::string::npos);
}

TEST(WyyTask, EveryLinkExpiredOpensNothing) {
  WyyDevice dev;
  dev.fixture("http/index", "ok");
  dev.fixture("http/wyy.txt", "0a\n0b\n");
  EXPECT_EQ(run_wyy_task(), 0);
  for (auto& c : dev.journal_calls()) EXPECT_FALSE(c[0] == "am" && c[1] == "start");
  EXPECT_NE(dev.main_log().find("所有剩余规则均已失效，请更新配置"), std::string::npos);
}

TEST(WyyTask, WithoutDownloadProgramsTheBuiltInRulesServe) {
  WyyDevice dev(std::vector<std::string>{});
  EXPECT_EQ(run_wyy_task(), 0);
  std::vector<std::string> links;
  for (auto& c : dev.journal_calls())
    if (c[0] == "am" && c[1] == "start") links.push_back(c[5]);
  EXPECT_EQ(links, (std::vector<std::string>{std::string(paths::kWyyBuiltinRules[1])}));
}

}  // namespace
}  // namespace tidyd
