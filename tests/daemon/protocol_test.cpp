// The command table as the daemon wires it: the protocol in one place, and every command routed
// the same way whether it comes as a line or inside an HTTP request.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "control/command_table.h"
#include "control/control_server.h"
#include "control/protocol.h"
#include "control/reports.h"
#include "core/paths.h"
#include "daemon/protocol_wiring.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

class WiredProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIDYD_ROOT", dev.dir().c_str(), 1);
    paths::reload_from_env();
    reports_reset_for_test();
    wire_protocol();
  }
  void TearDown() override {
    reports_reset_for_test();
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }
  test::SimDevice dev;
};

// A request that reaches the row: the word alone, with an argument, or framed with a length.
std::string sample(const CommandRow& r) {
  switch (r.match) {
    case Match::Exact: return r.word + "\n";
    case Match::Word: return r.word + " x\n";
    case Match::Payload: return r.word + (r.length_field == 2 ? " x 0\n" : " 0\n");
    case Match::Prefix: return r.word;
  }
  return {};
}

std::string post(std::string_view body) {
  return "POST /command HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST_F(WiredProtocol, TableReadsInOnePlace) {
  const std::string table = command_table_text();
  std::printf("%s", table.c_str());
  EXPECT_NE(table.find("RECYCLE_RESTORE   word     trusted  worker\n"), std::string::npos) << table;
  EXPECT_NE(table.find("RECYCLE_PURGE     word     trusted  worker\n"), std::string::npos);
  EXPECT_NE(table.find("F2FS_COUNTS       exact    any      loop\n"), std::string::npos);
}

TEST_F(WiredProtocol, OrdinaryPeersReachOnlyTheLivenessAndDiskRows) {
  std::string any;
  for (const CommandRow& r : command_rows()) {
    Outcome o = route_request(sample(r), kOrdinary);
    if (r.peer == Peer::Any) any += r.word + " ";
    else EXPECT_EQ(o.reply, "TUN_DENIED\n") << r.word;
  }
  EXPECT_EQ(any, "PING STATUS DISK_DATA DISK_ALL DISK_BOTH F2FS_COUNTS ");
  EXPECT_EQ(route_request("FOO\n", kOrdinary).reply, "TUN_DENIED\n");
}

TEST_F(WiredProtocol, EveryCommandOverHttpRunsWhereItsLineRuns) {
  // Only the worker rows: a loop row would run its handler here (RUN_ALL starts the services).
  for (const CommandRow& r : command_rows()) {
    if (r.runs != Runs::Worker) continue;
    const std::string line = sample(r);
    EXPECT_EQ(route_request(line, kTrusted).kind, Outcome::Detach) << r.word;
    EXPECT_EQ(route_request(post(line), kTrusted).kind, Outcome::Detach) << r.word;
  }
  Outcome ping = route_request(post("PING"), kTrusted);
  EXPECT_EQ(ping.kind, Outcome::Reply);
  EXPECT_TRUE(ping.close_after) << "an HTTP response ends its connection";
  EXPECT_FALSE(route_request("PING\n", kTrusted).close_after);
}

TEST_F(WiredProtocol, F2fsLinesInTheReportFollowTheirTaskSwitch) {
  const std::string f2fs = "F2FS_DIRTY_BLOCKS 0\nF2FS_DIRTY_SEGMENTS 0\n";  // no F2FS data partition here
  struct Case {
    const char* main;
    bool shown;
  } cases[] = {{"清理脏块=1\n", true}, {"清理脏块=0\n", false}, {"", true}, {"清理脏块=关闭\n", false}};
  for (const Case& c : cases) {
    test::write_file(dev.host(paths::kMainSettings), c.main);
    invalidate_reports();
    std::string r = report_full();
    size_t at = r.find(f2fs);
    EXPECT_EQ(at != std::string::npos, c.shown) << c.main;
    if (c.shown) {
      EXPECT_EQ(at, r.find('\n', r.find("DISK_ALL ")) + 1) << "right after the disk lines";
    }
  }
}

}  // namespace
}  // namespace tidyd
