#include "notify/notify_text.h"

#include "core/paths.h"

namespace tidyd {

std::string ack_file_name(std::string_view ack_id) {
  std::string kept;
  for (char c : ack_id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (ok) kept.push_back(c);
  }
  if (kept.empty()) return {};
  return std::string(paths::kAckPrefix) + kept;
}

std::string fallback_text(std::string_view title, std::string_view message) {
  std::string text;
  text.reserve(title.size() + 1 + message.size());
  text.append(title).append(":").append(message);
  if (text.size() <= kFallbackTextMax) return text;
  size_t cut = kFallbackTextMax;
  // Back up over continuation bytes so that the cut falls before a character, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

}  // namespace tidyd
