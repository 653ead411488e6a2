// The HTTP front's response bytes.
#include "control/http.h"

#include <gtest/gtest.h>

#include <string>

#include "control/command_table.h"
#include "control/protocol.h"
#include "control/reports.h"

namespace tidyd {
namespace {

// The table holds control's own rows for every test here.
const bool g_rows = (register_control_commands(), true);

// Spells out the whole header block, so the comparisons below also fix header order, spacing and
// the closing blank line.
std::string head(std::string_view type, size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) +
         "\r\nConnection: close\r\n\r\n";
}

std::string post(std::string_view body) {
  return "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

TEST(HttpFront, OptionsGetsAnEmptyPlainResponseForAnyPath) {
  for (const char* r : {"OPTIONS /command HTTP/1.1\r\n\r\n", "OPTIONS * HTTP/1.1\r\nOrigin: x\r\n\r\n"})
    EXPECT_EQ(http_response(r), head("text/plain", 0));
}

TEST(HttpFront, CommandRepliesAreJsonWithTheReplyEscaped) {
  const std::string json = "application/json; charset=utf-8";
  // The newline of the reply travels as a backslash and an n, so the body is 28 bytes and
  // Content-Length must count the escaped form.
  std::string ping = "{\"ok\":true,\"reply\":\"PONG\\n\"}";
  EXPECT_EQ(http_response(post("PING")), head(json, ping.size()) + ping);
  // An unknown command is still answered with status 200; only the ok field tells the failure.
  std::string unknown = "{\"ok\":false,\"reply\":\"\"}";
  EXPECT_EQ(http_response(post("FOO")), head(json, unknown.size()) + unknown);
}

TEST(HttpFront, ReportIsFramedAsContent) {
  // The response builds on its own report_full call. The bytes match because a report is kept for
  // 2 s, while fresh disk figures could differ.
  std::string report = report_full();
  std::string body = "CONTENT " + std::to_string(report.size()) + "\n" + report;
  EXPECT_EQ(http_response("GET /report HTTP/1.1\r\n\r\n"), head("application/octet-stream", body.size()) + body);
  EXPECT_EQ(http_response("GET /report?t=17 HTTP/1.1\r\n\r\n"), http_response("GET /report HTTP/1.1\r\n\r\n"));
}

// Near misses in path or method give an empty string, not an error status.
TEST(HttpFront, OtherRequestsGetNoResponse) {
  for (const char* r : {"GET / HTTP/1.1\r\n\r\n", "GET /reports HTTP/1.1\r\n\r\n", "GET /command HTTP/1.1\r\n\r\n",
                        "POST /report HTTP/1.1\r\n\r\nPING", "POST /commandx HTTP/1.1\r\n\r\nPING"})
    EXPECT_EQ(http_response(r), "") << r;
}

TEST(HttpFront, BodyBeyondTheRequestLimitIsMalformed) {
  uint64_t total = 0;
  bool known = false;
  // The declared length alone settles it, as no body follows.
  EXPECT_EQ(frame_request("POST /command HTTP/1.1\r\nContent-Length: 67117057\r\n\r\n", total, known), Frame::Malformed);
}

TEST(JsonEscape, ControlBytesAreEscapedAndUtf8PassesThroughOrIsReplaced) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\r\n\tb", "a\\r\\n\\tb"},
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {std::string("x\0y", 3), "x\\u0000y"},
      {"\x1b[0m", "\\u001b[0m"},
      {"\x1f\x7f", "\\u001f\x7f"},
      {"清理完成 ✅", "清理完成 ✅"},
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},  // U+1F600, U+10FFFF
      // Each ill-formed sequence becomes one U+FFFD; what follows it is read afresh.
      {"\xFF\xFEok", "\xEF\xBF\xBD\xEF\xBF\xBDok"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                          // cut short at the end
      {"\xE2\x82\"x", "\xEF\xBF\xBD\\\"x"},                 // cut short by an ASCII byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\x80", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_escape(c.in), c.out);
}

}  // namespace
}  // namespace tidyd
