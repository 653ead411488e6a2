// What the media scan knows about a file from its name, and the sampled content fingerprint
// that groups its duplicates.
#pragma once

#include <cstdint>
#include <string_view>

namespace tidyd {

enum class MediaKind : uint8_t { None, Package, Archive, Audio, Script, Document, Image, Video };

// By name suffix, ASCII case-insensitive, first match wins.
MediaKind media_kind(std::string_view name);

// "I", "V" or "F" of a result line.
char media_kind_letter(MediaKind k);

// The name before its last "." has at most 31 bytes (archives and audio files with longer
// stems are left out of the report).
bool short_stem(std::string_view name);

// Three 4096-byte blocks (start, middle, end) of a file of `size` bytes, read from `fd`, mixed
// into 64 bits; 0 when a block cannot be read whole.
uint64_t media_fingerprint(int fd, uint64_t size);

}  // namespace tidyd
