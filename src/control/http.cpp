#include "control/http.h"

#include "control/protocol.h"
#include "control/reports.h"

namespace tidyd {
namespace {

constexpr std::string_view kReportPath = "/report";
constexpr std::string_view kCommandPath = "/command";
constexpr std::string_view kJsonType = "application/json; charset=utf-8";
constexpr std::string_view kJsonOpen = "{\"ok\":";
constexpr std::string_view kJsonMiddle = ",\"reply\":\"";
constexpr std::string_view kJsonClose = "\"}";

std::string response(std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: ";
  out.append(type).append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

// "METHOD PATH" at the start of the request line, the path ending there or before its query.
bool targets(std::string_view line, std::string_view method, std::string_view path) {
  if (!line.starts_with(method) || !line.substr(method.size()).starts_with(path)) return false;
  std::string_view rest = line.substr(method.size() + path.size());
  // Accepts "/report" and "/report?x=1" but not "/reports".
  return rest.empty() || rest[0] == ' ' || rest[0] == '?';
}

// The length of the well-formed UTF-8 sequence at the start of `s`, or minus the length of its
// longest ill-formed start (at least 1), which one replacement character stands for.
int utf8_sequence(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  int need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 1;
  else if (c == 0xE0) need = 2, lo = 0xA0;
  else if (c == 0xED) need = 2, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) need = 2;
  else if (c == 0xF0) need = 3, lo = 0x90;
  else if (c == 0xF4) need = 3, hi = 0x8F;  // nothing past U+10FFFF
  else if (c >= 0xF1 && c <= 0xF3) need = 3;
  else return -1;
  for (int i = 1; i <= need; ++i) {
    const size_t at = static_cast<size_t>(i);
    if (at >= s.size() || b(at) < (i == 1 ? lo : 0x80) || b(at) > (i == 1 ? hi : 0xBF)) return -i;
  }
  return need + 1;
}

}  // namespace

std::string json_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
  std::string out;
  out.reserve(s.size() + 16);
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const int n = utf8_sequence(s.substr(i));
      if (n > 0) out.append(s.substr(i, static_cast<size_t>(n)));
      else out.append(kReplacement);
      i += static_cast<size_t>(n > 0 ? n : -n);
      continue;
    }
    ++i;
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

std::optional<std::string_view> http_command_body(std::string_view request) {
  std::string_view line = request.substr(0, request.find("\r\n"));
  if (!targets(line, "POST ", kCommandPath)) return std::nullopt;
  size_t head_end = request.find("\r\n\r\n");
  return head_end == std::string_view::npos ? std::string_view() : request.substr(head_end + 4);
}

std::string http_response(std::string_view request) {
  std::string_view line = request.substr(0, request.find("\r\n"));
  if (line.starts_with("OPTIONS ")) return response("text/plain", {});
  if (targets(line, "GET ", kReportPath)) {
    std::string report = report_full();
    return response("application/octet-stream", "CONTENT " + std::to_string(report.size()) + "\n" + report);
  }
  if (std::optional<std::string_view> body = http_command_body(request)) {
    std::string reply = dispatch(*body);
    std::string json(kJsonOpen);
    json.append(reply.empty() ? "false" : "true").append(kJsonMiddle).append(json_escape(reply)).append(kJsonClose);
    return response(kJsonType, json);
  }
  return {};
}

}  // namespace tidyd
