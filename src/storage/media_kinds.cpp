#include "storage/media_kinds.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "storage/component.h"

namespace tidyd {
namespace {

struct SuffixKind {
  std::string_view suffix;
  MediaKind kind;
};

constexpr SuffixKind kSuffixes[] = {
    {".apk.1", MediaKind::Package}, {".xapk", MediaKind::Package}, {".apks", MediaKind::Package},
    {".apkm", MediaKind::Package}, {".apk", MediaKind::Package},
    {".tbz2", MediaKind::Archive}, {".zipx", MediaKind::Archive}, {".7zip", MediaKind::Archive},
    {".zstd", MediaKind::Archive}, {".lzma", MediaKind::Archive}, {".txz", MediaKind::Archive},
    {".tgz", MediaKind::Archive}, {".tar", MediaKind::Archive}, {".lz4", MediaKind::Archive},
    {".zst", MediaKind::Archive}, {".xz", MediaKind::Archive}, {".iso", MediaKind::Archive},
    {".cab", MediaKind::Archive}, {".lzh", MediaKind::Archive}, {".zip", MediaKind::Archive},
    {".rar", MediaKind::Archive}, {".7z", MediaKind::Archive}, {".gz", MediaKind::Archive},
    {".bz2", MediaKind::Archive},
    {".m4a", MediaKind::Audio}, {".aac", MediaKind::Audio}, {".mp3", MediaKind::Audio},
    {".sh", MediaKind::Script},
    {".docx", MediaKind::Document}, {".xlsx", MediaKind::Document}, {".pptx", MediaKind::Document},
    {".epub", MediaKind::Document}, {".pdf", MediaKind::Document}, {".doc", MediaKind::Document},
    {".xls", MediaKind::Document}, {".ppt", MediaKind::Document}, {".md", MediaKind::Document},
    {".jpeg", MediaKind::Image}, {".jpg", MediaKind::Image}, {".png", MediaKind::Image},
    {".raw", MediaKind::Image}, {".webp", MediaKind::Image}, {".gif", MediaKind::Image},
    {".bmp", MediaKind::Image}, {".heic", MediaKind::Image}, {".heif", MediaKind::Image},
    {".avif", MediaKind::Image},
    {".webm", MediaKind::Video}, {".mpeg", MediaKind::Video}, {".3gp", MediaKind::Video},
    {".mp4", MediaKind::Video}, {".mkv", MediaKind::Video}, {".mov", MediaKind::Video},
    {".avi", MediaKind::Video}, {".m4v", MediaKind::Video}, {".flv", MediaKind::Video},
    {".wmv", MediaKind::Video}, {".ts", MediaKind::Video},
};

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr size_t kBlock = 4096;

uint64_t rotl64(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

bool read_block(int fd, unsigned char* buf, uint64_t offset) {
  while (true) {
    ssize_t n = pread(fd, buf, kBlock, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(kBlock);
  }
}

}  // namespace

MediaKind media_kind(std::string_view name) {
  for (const SuffixKind& s : kSuffixes)
    if (name.size() >= s.suffix.size() && iequals(name.substr(name.size() - s.suffix.size()), s.suffix))
      return s.kind;
  return MediaKind::None;
}

char media_kind_letter(MediaKind k) {
  if (k == MediaKind::Image) return 'I';
  if (k == MediaKind::Video) return 'V';
  return 'F';
}

bool short_stem(std::string_view name) {
  size_t dot = name.rfind('.');
  return (dot == std::string_view::npos ? name.size() : dot) <= 31;
}

uint64_t media_fingerprint(int fd, uint64_t size) {
  if (size < kBlock) return 0;
  const uint64_t offsets[3] = {0, (size - kBlock) / 2, size - kBlock};
  unsigned char buf[kBlock];
  uint64_t h = kPrime1;
  for (uint64_t off : offsets) {
    if (!read_block(fd, buf, off)) return 0;
    for (size_t i = 0; i < kBlock; i += 8) {
      uint64_t w = 0;
      for (int b = 7; b >= 0; --b) w = (w << 8) | buf[i + static_cast<size_t>(b)];
      h = rotl64(h + w * kPrime1, 31) * kPrime2;
    }
  }
  return h < 2 ? 1 : h;
}

}  // namespace tidyd
