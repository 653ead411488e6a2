#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/paths.h"
#include "inbox/inbox_client.h"
#include "inbox/inbox_poller.h"
#include "inbox/inbox_service.h"
#include "inbox/tls_client.h"
#include "notify/notifier.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using test::InboxService;

std::string answer(std::string_view kind, std::string_view rev, std::string_view reply = "谢谢反馈") {
  return R"({"id":"a17","revision":")" + std::string(rev) + R"(","kind":")" + std::string(kind) +
         R"(","reply":")" + std::string(reply) + R"("})";
}

// A simulated device, the test service, and the poller pointed at it; back-off waits are recorded
// instead of slept.
class InboxFixture : public ::testing::Test {
 protected:
  explicit InboxFixture(bool ipv6 = false) : service_(ipv6) {}
  void SetUp() override {
    setenv("TIDYD_INBOX_ADDRESS", service_.address(), 1);
    setenv("TIDYD_INBOX_PORT", std::to_string(service_.port()).c_str(), 1);
    setenv("TIDYD_INBOX_TLS_PORT", std::to_string(service_.port()).c_str(), 1);
    setenv("TIDYD_INBOX_PIN", service_.pin().c_str(), 1);
    inbox::set_backoff_wait_for_test([this](int s) {
      std::lock_guard lk(mu_);
      waits_.push_back(s);
      return static_cast<int>(waits_.size()) <= max_waits_;
    });
    inbox::set_nat64_resolver_for_test([] { return std::vector<std::string>{}; });
    inbox::set_receive_timeout_for_test(10);  // ample on a loaded machine
    inbox::clear_attempts_for_test();
    log_reset_for_test();
  }
  void TearDown() override {
    for (int i = 0; i < 500 && inbox_poller_running(); ++i) usleep(10000);
    Notifier::wait_idle(3000);
    inbox::set_backoff_wait_for_test(nullptr);
    inbox::set_nat64_resolver_for_test(nullptr);
    inbox::set_receive_timeout_for_test(0);
    inbox::set_tls_library_names_for_test(nullptr, nullptr);
    for (const char* v : {"TIDYD_INBOX_ADDRESS", "TIDYD_INBOX_PORT", "TIDYD_INBOX_TLS_PORT", "TIDYD_INBOX_PIN"}) unsetenv(v);
    log_reset_for_test();
  }
  // Starts the poller and waits until it has ended.
  void run_poller() {
    start_inbox_poller();
    for (int i = 0; i < 1000 && inbox_poller_running(); ++i) usleep(10000);
    ASSERT_FALSE(inbox_poller_running());
    Notifier::wait_idle(3000);
  }
  int notified(std::string_view text) const {
    int n = 0;
    for (const std::string& line : dev_.journal())
      if (line.find("broadcast") != std::string::npos && line.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<int> waits() {
    std::lock_guard lk(mu_);
    return waits_;
  }

  test::SimDevice dev_;
  InboxService service_;
  std::mutex mu_;
  std::vector<int> waits_;
  int max_waits_ = 100;
};

TEST_F(InboxFixture, AnAnswerIsNotifiedOnceAlsoAfterARestart) {
  service_.push({200, answer("feedback", "r-1")});
  run_poller();
  EXPECT_EQ(notified("收到反馈回复"), 1);
  EXPECT_EQ(test::read_file(dev_.host(std::string(paths::kInboxSeenFile))), "r-1");
  EXPECT_FALSE(test::exists(dev_.host(std::string(paths::kInboxMarker))));
  ASSERT_EQ(service_.requests().size(), 2u);  // the answer, then the empty inbox
  EXPECT_NE(service_.requests()[1].find("&replies=1&wait=1&seen=r-1 HTTP/1.1"), std::string::npos);

  // A new poller (as after a daemon restart) loads the seen list: the same answer is a failure.
  service_.push({200, answer("feedback", "r-1")});
  service_.push({200, answer("rules", "r-2", "规则已收录")});
  run_poller();
  EXPECT_EQ(notified("收到反馈回复"), 1);
  EXPECT_EQ(notified("收到规则回复"), 1);
  EXPECT_EQ(waits(), std::vector<int>{60});
  EXPECT_EQ(test::read_file(dev_.host(std::string(paths::kInboxSeenFile))), "r-1,r-2");
}

TEST_F(InboxFixture, FailuresLengthenTheBackOffAndNeverNotify) {
  std::string big(5000, 'x');
  const InboxService::Reply bad[] = {
      {200, answer("rule", "k1")},                                   // kind must be "rules"
      {200, R"({"id":"1","revision":"k2","kind":"rules"})"},          // no reply
      {200, answer("rules", "k3", std::string(1024, 'y'))},           // reply too long
      {200, answer("rules", "k4\r\nX: y")},                           // a revision that would leave its field
      {200, "{\"id\":\"1\",\"revision\":\"k5\",\"kind\":\"rules\",\"reply\":\"\xff\xfe\"}"},  // not UTF-8
      {200, R"({"id":"1","revision":"k6","kind":"rul)"},              // truncated
      {200, "<html><body>Sign in to the Wi-Fi</body></html>"},        // a captive portal
      {200, answer("rules", "k7", big.substr(0, 1000)) + big},        // larger than the read buffer
      {429, ""},
      {500, ""},
      {503, ""},
  };
  for (const auto& r : bad) service_.push(r);
  service_.push({205, ""});  // success: the back-off starts again
  service_.push({500, ""});
  run_poller();
  EXPECT_EQ(waits(), (std::vector<int>{60, 120, 240, 480, 900, 900, 900, 900, 900, 900, 900, 60}));
  EXPECT_EQ(notified("收到"), 0);
}

TEST_F(InboxFixture, AWrongPinEndsThePollWithoutOtherPortsOrAddresses) {
  setenv("TIDYD_INBOX_PIN", std::string(64, '0').c_str(), 1);
  inbox::set_nat64_resolver_for_test([] { return std::vector<std::string>{"64:ff9b::c000:aa"}; });
  max_waits_ = 0;  // the first back-off ends the poller
  service_.push({200, answer("rules", "p1")});
  run_poller();
  EXPECT_EQ(inbox::attempts_for_test(), std::vector<std::string>{"127.0.0.1:" + std::to_string(service_.port())});
  EXPECT_EQ(waits(), std::vector<int>{60});
  EXPECT_EQ(notified("收到"), 0);
}

TEST_F(InboxFixture, ARequestDuringAPollGivesOneMorePollAndNoSecondThread) {
  service_.push({204, "", 400});
  start_inbox_poller();
  usleep(100000);
  start_inbox_poller();  // while the first poll is open
  EXPECT_TRUE(inbox_poller_running());
  for (int i = 0; i < 1000 && inbox_poller_running(); ++i) usleep(10000);
  EXPECT_EQ(service_.requests().size(), 2u);
}

TEST_F(InboxFixture, ASilentServerAndMissingTlsLibraries) {
  max_waits_ = 0;
  inbox::set_receive_timeout_for_test(1);
  service_.push({0, "", 0, true});  // accepts and never answers: the receive time-out ends it
  run_poller();
  EXPECT_EQ(waits(), std::vector<int>{60});

  static const char* const kNone[] = {"libtidyd-no-such-ssl.so", nullptr};
  inbox::set_tls_library_names_for_test(kNone, kNone);
  run_poller();  // ends quietly, without a back-off
  EXPECT_EQ(waits(), std::vector<int>{60});
  EXPECT_FALSE(test::exists(dev_.host(std::string(paths::kInboxMarker))));
}

class InboxOverIpv6 : public InboxFixture {
 protected:
  InboxOverIpv6() : InboxFixture(true) {}
};

TEST_F(InboxOverIpv6, AnswersArriveOverIpv6) {
  service_.push({200, answer("feedback", "v6")});
  run_poller();
  EXPECT_EQ(notified("收到反馈回复"), 1);
}

TEST(InboxClient, PortsSeenListAndNat64) {
  EXPECT_EQ(inbox::ports_to_try(443), (std::vector<int>{443, 8443}));
  EXPECT_EQ(inbox::ports_to_try(8443), (std::vector<int>{8443, 443}));
  EXPECT_EQ(inbox::ports_to_try(9000), (std::vector<int>{9000, 443, 8443}));
  EXPECT_EQ(inbox::ports_to_try(0), (std::vector<int>{443, 8443}));
  EXPECT_EQ(inbox::nat64_addresses({"64:ff9b::c000:aa", "64:ff9b::c000:ab"}, "198.51.100.24"),
            std::vector<std::string>{"64:ff9b::c633:6418"});
  EXPECT_EQ(inbox::nat64_addresses({"2001:db8:1:2:c0:0:aa00:0"}, "198.51.100.24"),  // a /64 prefix
            std::vector<std::string>{"2001:db8:1:2:c6:3364:1800:0"});
  EXPECT_TRUE(inbox::nat64_addresses({"2001:db8::1"}, "198.51.100.24").empty());

  std::string list;
  for (int i = 0; i < 200; ++i) inbox::seen_append(list, "rev" + std::to_string(i));
  EXPECT_LT(list.size(), 800u);
  EXPECT_TRUE(inbox::seen_contains(list, "rev199"));
  EXPECT_FALSE(inbox::seen_contains(list, "rev1"));
  EXPECT_FALSE(inbox::seen_contains("rev10,rev11", "rev1"));
}

TEST(InboxClient, ACorruptOrHugeSeenFileIsReadWithinBounds) {
  test::SimDevice dev;
  std::string huge;
  for (int i = 0; i < 5000; ++i) huge += "r" + std::to_string(i) + ",\x01\xff<>";
  test::write_file(dev.host(std::string(paths::kInboxSeenFile)), huge);
  std::string list = inbox::load_seen_list();
  EXPECT_LT(list.size(), 800u);
  EXPECT_EQ(list.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789,"), std::string::npos);
  std::string id = installation_id();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(installation_id(), id);  // kept across restarts
}

}  // namespace
}  // namespace tidyd
