// Framing and routing through control's own rows of the command table.
#include "control/protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "control/command_table.h"
#include "control/control_server.h"
#include "control/reports.h"
#include "core/paths.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

class ProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TIDYD_ROOT", tmp.path().c_str(), 1);
    paths::reload_from_env();
    reports_reset_for_test();
    register_control_commands();
  }
  void TearDown() override {
    reports_reset_for_test();
    unsetenv("TIDYD_ROOT");
    paths::reload_from_env();
  }
  test::TempDir tmp;  // no /data at all: statfs of it fails
};

TEST_F(ProtocolTest, FramesFollowTheRowOfTheirFirstWord) {
  struct Case {
    std::string buf;
    Frame frame;
    uint64_t total;
  } cases[] = {
      {"PING\r\nSTATUS\n", Frame::Complete, 6},
      {"PING", Frame::Incomplete, 0},
      {"STORAGE_STATS 5\nabc", Frame::Incomplete, 21},
      {"STORAGE_STATS 3\nabcPING\n", Frame::Complete, 19},
      {"STORAGE_STATS x\n", Frame::Malformed, 0},
      {"UPLOAD rules.txt 2\nab", Frame::Complete, 21},
      {"UPLOAD rules.txt\n", Frame::Complete, 17},  // no length: a line its handler refuses
      {"UPLOAD rules.txt zz\nabc", Frame::Malformed, 0},
      {"POST /command HTTP/1.1\r\nContent-Length: 4\r\n\r\nPING", Frame::Complete, 49},
      {"GET /report HTTP/1.1\r\n", Frame::Incomplete, 0},
  };
  for (const Case& c : cases) {
    uint64_t total = 0;
    bool known = false;
    EXPECT_EQ(frame_request(c.buf, total, known), c.frame) << c.buf;
    if (c.frame != Frame::Malformed && c.total) {
      EXPECT_EQ(total, c.total) << c.buf;
    }
  }
}

TEST_F(ProtocolTest, FramingResumesWhereAnEarlierSearchEnded) {
  uint64_t total = 0;
  bool known = false;
  // The connection searched the bytes it had before more arrived; the end may straddle them.
  EXPECT_EQ(frame_request("PING\r\n", total, known, 5), Frame::Complete);
  EXPECT_EQ(total, 6u);
  const std::string http = "POST /command HTTP/1.1\r\nContent-Length: 4\r\n\r\nPING";
  EXPECT_EQ(frame_request(http, total, known, http.find("\r\n\r\n") + 2), Frame::Complete);
  EXPECT_EQ(total, http.size());
  EXPECT_EQ(frame_request("UPLOAD rules.txt\n", total, known, 16), Frame::Complete);
  EXPECT_EQ(total, 17u);
}

TEST_F(ProtocolTest, RefusedRequestsAnswerAndKeepTheConnection) {
  struct Case {
    std::string request;
    Outcome::Kind kind;
    std::string reply;
  } cases[] = {
      {"UPLOAD rules.txt\n", Outcome::Reply, "INVALID_SET\n"},
      {"DISK_DATA\n", Outcome::Reply, ""},  // statfs fails: the empty data text, nothing written
      {"SET 脏块模式 2\n", Outcome::Reply, "INVALID_SET\n"},
      {"\r\n", Outcome::Reply, ""},
      {"FOO\n", Outcome::Close, ""},
      {"PING x\n", Outcome::Close, ""},
      {"RUN\tregular\n", Outcome::Close, ""},
  };
  for (const Case& c : cases) {
    Outcome o = route_request(c.request, kTrusted);
    EXPECT_EQ(o.kind, c.kind) << c.request;
    EXPECT_EQ(o.reply, c.reply) << c.request;
  }
}

TEST_F(ProtocolTest, ReportTextsCarryTheirLengthOnlyOutsideAConnection) {
  std::string bare = route_request("DISK_BOTH\n", kTrusted).reply;
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(dispatch("DISK_BOTH"), "CONTENT " + std::to_string(bare.size()) + "\n" + bare);
  EXPECT_EQ(dispatch("PING"), "PONG\n");
  EXPECT_EQ(dispatch("GET /report HTTP/1.1\r\n\r\n"), "") << "no HTTP inside a command";
}

}  // namespace
}  // namespace tidyd
