// The pure texts of a notification: acknowledgement file names and the fallback text.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

inline constexpr size_t kFallbackTextMax = 383;

// kAckPrefix + the identifier's ASCII letters, digits, "-", "." and "_"; empty when none is left
// (such an identifier cannot be acknowledged).
std::string ack_file_name(std::string_view ack_id);

// title + ":" + message, cut to at most 383 bytes without splitting a UTF-8 character.
std::string fallback_text(std::string_view title, std::string_view message);

}  // namespace tidyd
