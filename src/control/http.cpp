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
  return rest.empty() || rest[0] == ' ' || rest[0] == '?';
}

}  // namespace

std::string json_escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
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
          out.push_back(ch);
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
