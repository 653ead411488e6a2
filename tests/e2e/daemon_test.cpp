// The real binary on a simulated device: start, single instance, signals, client mode, framing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Starts a fresh daemon before the body of a fixture test and checks it from outside: by its
// replies, its exit status and the files under the device root. Tests that care only about replies
// use the one-shot client; those about framing, timing or closing hold raw sockets, where exchange
// reads a number of lines and read_until_close reports whether the daemon hung up. The device is
// declared before the process because the process is built from it and must be destroyed first.
class Daemon : public ::testing::Test {
 protected:
  SimDevice dev;
  DaemonProcess d{dev};
  void SetUp() override { ASSERT_TRUE(d.start()); }
};

TEST_F(Daemon, ClientPingsAndDaemonStopsCleanly) {
  ClientResult r = d.client("PING\nSTATUS\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "PONG\nPONG\n");
  EXPECT_EQ(d.stop(SIGTERM), 0);
  // Read after stop has returned the exit status, so the log is complete by then.
  EXPECT_NE(read_file(dev.host("/data/adb/tidyd/log.md")).find("收到 SIGTERM"), std::string::npos);
}

TEST_F(Daemon, SecondInstanceExitsOneAndKeepsTheLock) {
  const std::string lock = dev.host("/data/adb/tidyd/tidyd.lock");
  const std::string before = read_file(lock);
  // The lock file holds the owner's pid and a line feed. The second instance must fail without
  // rewriting it, hence the comparison with the same text afterwards.
  EXPECT_EQ(before, std::to_string(d.pid()) + "\n");
  DaemonProcess second(dev);
  EXPECT_EQ(second.start_and_wait_exit(), 1);
  EXPECT_EQ(read_file(lock), before);
  EXPECT_EQ(d.client("PING\n").out, "PONG\n");
}

TEST_F(Daemon, RestartsAfterSigkill) {
  // A negative result stands for death by that signal, a non-negative one for an exit status. The
  // killed daemon had no chance to clean up, so the next one starts over whatever it left behind.
  EXPECT_EQ(d.stop(SIGKILL), -SIGKILL);
  DaemonProcess again(dev);
  ASSERT_TRUE(again.start());
  EXPECT_EQ(again.client("PING\n").out, "PONG\n");
  EXPECT_EQ(again.stop(SIGTERM), 0);
}

TEST_F(Daemon, ClientCountsRequestsAndStopsAtAClose) {
  // Blank lines get no reply and a last line without a line feed still counts, so the first input
  // yields two replies. The status is 0 as soon as one reply came back, even if the connection
  // closed early, and 1 when there was none.
  struct Case {
    const char* input;
    int status;
    const char* out;
  } cases[] = {
      {"PING\n\nSTATUS", 0, "PONG\nPONG\n"},
      // An unknown command closes the connection: the first reply is still printed.
      {"PING\nFOO\nPING\n", 0, "PONG\n"},
      {"FOO\n", 1, ""},
      {"", 1, ""},
  };
  for (const Case& c : cases) {
    ClientResult r = d.client(c.input);
    EXPECT_EQ(r.status, c.status) << c.input;
    EXPECT_EQ(r.out, c.out) << c.input;
  }
  // One byte more than 256 KiB (262144) of input makes the client fail.
  EXPECT_EQ(d.client(std::string(262145, 'a')).status, 1);
}

TEST_F(Daemon, ClientPrintsRepliesOfSeveralLinesWhole) {
  ASSERT_EQ(d.client("SET 清理垃圾 1\nSET 垃圾时间 30\nSET 微信清理 1\nSET 微信时间 2:30\n").out,
            "UPDATED\nUPDATED\nUPDATED\nUPDATED\n");
  usleep(200000);  // the loop rebuilds the schedule
  ClientResult r = d.client("SCHEDULE_NEXT\nPING\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("清理垃圾\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("微信清理\t"), std::string::npos) << r.out;
  // The PONG must come last and whole: the client has to find where the listing ends before it
  // takes the next reply.
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "PONG\n");
}

TEST_F(Daemon, SettingsUploadAndReadBack) {
  ClientResult r = d.client("SET 通知 0\nSET 脏块模式 2\nSET 统计清零 -1\nSET 微信清理 开启\n");
  EXPECT_EQ(r.out, "UPDATED\nINVALID_SET\nINVALID_SET\nUPDATED\n");
  std::string conf = read_file(dev.host("/data/adb/tidyd/settings.conf"));
  EXPECT_NE(conf.find("通知=0"), std::string::npos);
  // The accepted word is stored as it was sent, not turned into 1.
  EXPECT_NE(conf.find("微信清理=开启"), std::string::npos);

  const std::string body = "# uploaded\nrule one\n";
  // The body is delimited by its byte count alone, 20 here, so READ_FILE starts right behind its
  // last line feed.
  r = d.client("UPLOAD rules.txt " + std::to_string(body.size()) + "\n" + body + "READ_FILE rules.txt\n");
  EXPECT_EQ(r.out, "UPDATED\nCONTENT " + std::to_string(body.size()) + "\n" + body);
  EXPECT_EQ(read_file(dev.host("/data/adb/tidyd/rules.txt")), body);

  // Read-only and unknown names, and a text file with a NUL byte.
  r = d.client("UPLOAD stats 1\nx" "UPLOAD nosuch.txt 1\nx" + std::string("UPLOAD rules.txt 3\na\0b", 22) +
               "READ_FILE nosuch\n");
  // A refused upload still has its body consumed. Otherwise the x would be glued to the next
  // UPLOAD and the replies would no longer match the requests.
  EXPECT_EQ(r.out, "INVALID_SET\nINVALID_SET\nINVALID_SET\nINVALID_FILE\n");
  // Several files in one reply: unknown names are left out.
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  // Three lines are awaited: the FILE header and the two lines of the body.
  EXPECT_EQ(exchange(fd, "READ_FILES nosuch rules.txt\n", 3),
            "FILE rules.txt " + std::to_string(body.size()) + "\n" + body);
  close(fd);
}

// The body is a bare command without a line feed; Content-Length marks its end.
std::string post(std::string_view body) {
  return "POST /command HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(Daemon, HttpResponseEndsItsConnection) {
  int fd = d.connect_tcp();
  ASSERT_GE(fd, 0);
  // A request sent behind the HTTP one is not answered: the connection ends with the response.
  ASSERT_TRUE(send_all(fd, post("PING") + "PING\n"));
  bool closed = false;
  std::string got = read_until_close(fd, 3000, closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // The line feed of the reply arrives escaped, as a backslash and an n inside the JSON string.
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"ok\":true,\"reply\":\"PONG\\n\"}")) << got;
}

TEST_F(Daemon, SlowCommandOverHttpLeavesTheLoopServing) {
  // An installer that runs until the test releases it.
  const std::string release = dev.host("/release");
  // The script polls 200 times at 50 ms, so it gives up with status 1 after about 10 s if the
  // release file never appears.
  write_file(dev.host("/data/adb/ksud"), "#!/bin/sh\nfor i in $(seq 200); do [ -e '" + release +
                                             "' ] && exit 0; sleep 0.05; done\nexit 1\n");
  chmod(dev.host("/data/adb/ksud").c_str(), 0755);
  make_dirs(dev.host("/data/local/tmp"));
  write_file(dev.host("/data/local/tmp/m.zip"), "zip");
  int http = d.connect_tcp();
  ASSERT_GE(http, 0);
  ASSERT_TRUE(send_all(http, post("APPLY /data/local/tmp/m.zip")));
  usleep(100000);  // the install has started
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "PING\n", 1), "PONG\n") << "answered while the install runs";
  // The installer can succeed only once this file exists, so the PONG above did not come after a
  // finished install.
  EXPECT_FALSE(exists(release));
  close(fd);
  write_file(release, "");
  bool closed = false;
  std::string got = read_until_close(http, 8000, closed);
  close(http);
  EXPECT_TRUE(got.ends_with("{\"ok\":true,\"reply\":\"OK\\n\"}")) << got;
}

TEST_F(Daemon, RunLogClearsTheChosenLogs) {
  const std::string crash = dev.host("/data/adb/tidyd/crash.md");
  const std::string main_log = dev.host("/data/adb/tidyd/log.md");
  write_file(crash, "old crash\n");
  ClientResult r = d.client("RUN log crash\nRUN log nosuch\n");
  EXPECT_EQ(r.out, "QUEUED\nINVALID_TASK\n");
  // Checked without polling: the log must already be empty when the client has its replies.
  EXPECT_EQ(read_file(crash), "");
  EXPECT_FALSE(read_file(main_log).empty());
}

TEST_F(Daemon, MalformedFramesCloseOnlyTheirConnection) {
  // The limit is 64 MiB + 8 KiB = 67117056 bytes. The STORAGE_STATS length is one past it; the
  // HTTP body would just fit, but its headers come on top.
  const char* bad[] = {"STORAGE_STATS x\n", "UPLOAD rules.txt zz\nabc", "FOO\n",
                       "STORAGE_STATS 67117057\n", "POST /command HTTP/1.1\r\nContent-Length: 67117056\r\n\r\n"};
  int keeper = d.connect_abstract();
  ASSERT_GE(keeper, 0);
  for (const char* b : bad) {
    int fd = d.connect_abstract();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, b));
    bool closed = false;
    EXPECT_EQ(read_until_close(fd, 3000, closed), "") << b;
    EXPECT_TRUE(closed) << b;
    close(fd);
    // The keeper stays open across the loop and shows after every bad frame that other connections
    // are unaffected.
    EXPECT_EQ(exchange(keeper, "PING\n", 1), "PONG\n");
  }
  // An upload without its length is a refused request, not a broken frame.
  EXPECT_EQ(exchange(keeper, "UPLOAD rules.txt\n", 1), "INVALID_SET\n");
  EXPECT_EQ(exchange(keeper, "PING\n", 1), "PONG\n");
  // A partial line is not answered until its line feed arrives.
  EXPECT_EQ(exchange(keeper, "PI", 1, 300), "");
  // The rest completes the line begun above, and a carriage return before the line feed is
  // ignored.
  EXPECT_EQ(exchange(keeper, "NG\r\n", 1), "PONG\n");
  close(keeper);
}

TEST_F(Daemon, RequestPastTheSizeLimitIsClosedUnanswered) {
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  // 64 MiB + 8 KiB without a line feed: the daemon gives up on the request and closes.
  std::string chunk(1 << 20, 'x');
  bool sent_all = true;
  // 65 chunks of 1 MiB exceed the limit by almost 1 MiB. A failed send only ends the loop, since
  // the daemon may close before everything is written.
  for (int i = 0; i < 65 && sent_all; ++i) sent_all = send_all(fd, chunk);
  bool closed = false;
  EXPECT_EQ(read_until_close(fd, 5000, closed), "");
  EXPECT_TRUE(closed);
  close(fd);
  EXPECT_EQ(d.client("PING\n").out, "PONG\n");
}

TEST_F(Daemon, ReaderThatNeverReadsIsClosedAtItsDeadline) {
  // A 4 MiB reply that nobody reads: the daemon queues it, waits 8 s, then gives up.
  std::string body(4 << 20, 'r');
  write_file(dev.host("/data/adb/tidyd/feedback.md"), body);
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_all(fd, "READ_FILE feedback.md\n"));
  // Sleeps past the 8 s deadline without reading a byte.
  usleep(9500 * 1000);
  bool closed = false;
  std::string got = read_until_close(fd, 3000, closed);
  EXPECT_TRUE(closed);
  // What was already in the socket buffers can still be read after the close, so the reply is cut
  // short rather than empty.
  EXPECT_LT(got.size(), body.size());
  close(fd);
  EXPECT_EQ(d.client("PING\n").out, "PONG\n");
}

TEST_F(Daemon, StorageStatsWaitsForItsPayload) {
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  // Only 3 of the 5 announced bytes are sent, so nothing may come back within the 300 ms.
  EXPECT_EQ(exchange(fd, "STORAGE_STATS 5\nabc", 1, 300), "");
  close(fd);
}

TEST_F(Daemon, PipelinedRepliesComeInOrderBeforeAWorkerTakesTheConnection) {
  int fd = d.connect_abstract();
  ASSERT_GE(fd, 0);
  std::string burst;
  // Alternates both commands and both line endings; all 40 are answered with PONG.
  for (int i = 0; i < 40; ++i) burst += i % 2 ? "STATUS\r\n" : "PING\n";
  ASSERT_TRUE(send_all(fd, burst + "SET 脏块模式 2\nSTORAGE_STATS 0\nPING\n"));
  bool closed = false;
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "PONG\n";
  // The worker answers and ends the connection: the request after it is never read.
  EXPECT_EQ(read_until_close(fd, 5000, closed), expected + "INVALID_SET\nOK\n");
  EXPECT_TRUE(closed);
  close(fd);
}

TEST(DaemonCommandLine, UnknownOptionExitsTwo) {
  TempDir tmp;
  // No daemon is needed here. Only stderr is redirected, so the message must have been written
  // there.
  std::string cmd = tidyd_command() + " -h 2>'" + (tmp / "err") + "'";
  EXPECT_EQ(sh(cmd), 2);
  EXPECT_EQ(read_file(tmp / "err"), "unknown option: -h\n");
}

}  // namespace
}  // namespace tidyd::test
