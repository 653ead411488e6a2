#include "storage/media_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include "core/dir_reader.h"
#include "core/fd.h"
#include "core/fileio.h"
#include "core/lines.h"
#include "core/parallel_pool.h"
#include "core/paths.h"

namespace tidyd {
namespace {

constexpr uint64_t kDupMinSize = 12288;
constexpr int kMaxDepth = 256;        // a tree deeper than this is not media
constexpr int kMaxWalkers = 32;
constexpr size_t kDirBuffer = 1 << 20;

struct Word {
  std::string_view word;
  unsigned bit;
};
constexpr Word kWords[] = {
    {"DUP", kWantDup}, {"SIM", 0}, {"APK", kWantApk}, {"ZIP", kWantZip}, {"DOC", kWantDoc},
    {"AUD", kWantAud}, {"SH", kWantSh}, {"ANDAPK", kWantAndApk}, {"ANDZIP", kWantAndZip},
    {"ANDAUD", kWantAndAud},
};

struct Section {
  unsigned bit;
  std::string_view tag;
};
constexpr Section kListSections[] = {
    {kWantApk, "APK"}, {kWantZip, "ZIP"}, {kWantDoc, "DOC"}, {kWantAud, "AUD"}, {kWantSh, "SH"}};

// The sections a file of this kind and size goes to, under the kinds a walk keeps.
unsigned sections_of(MediaKind k, std::string_view name, uint64_t size, unsigned want) {
  unsigned s = 0;
  if ((want & kWantDup) && size >= kDupMinSize) s |= kWantDup;
  if ((want & kWantApk) && k == MediaKind::Package) s |= kWantApk;
  if ((want & kWantZip) && k == MediaKind::Archive && short_stem(name)) s |= kWantZip;
  if ((want & kWantDoc) && k == MediaKind::Document) s |= kWantDoc;
  if ((want & kWantAud) && k == MediaKind::Audio && short_stem(name)) s |= kWantAud;
  if ((want & kWantSh) && k == MediaKind::Script) s |= kWantSh;
  return s;
}

bool name_may_matter(MediaKind k, unsigned want) {
  if (want & kWantDup) return true;
  switch (k) {
    case MediaKind::Package: return want & kWantApk;
    case MediaKind::Archive: return want & kWantZip;
    case MediaKind::Document: return want & kWantDoc;
    case MediaKind::Audio: return want & kWantAud;
    case MediaKind::Script: return want & kWantSh;
    default: return false;
  }
}

struct Walker {
  explicit Walker(unsigned w) : want(w) {}
  unsigned want;
  std::vector<MediaRecord> found;
  std::unique_ptr<char[]> buffer{new char[kDirBuffer]};

  void file(int dir, const char* name, size_t len, const std::string& rel) {
    std::string_view n(name, len);
    MediaKind k = media_kind(n);
    if (!name_may_matter(k, want)) return;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1) return;
    unsigned s = sections_of(k, n, static_cast<uint64_t>(st.st_size), want);
    if (s == 0) return;
    found.push_back({rel.empty() ? std::string(n) : rel + "/" + std::string(n), static_cast<uint64_t>(st.st_size),
                     static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_dev), st.st_mtim.tv_sec, k, s});
  }

  // Links are never followed, so no loop through them can hold the walk.
  void walk(int dir, const std::string& rel, int depth) {
    std::vector<std::string> subdirs;
    {
      DirReader reader(dir, buffer.get(), kDirBuffer);
      DirEntry e;
      while (reader.next(e)) {
        unsigned char t = e.type;
        if (t == DT_UNKNOWN) {
          struct stat st;
          if (fstatat(dir, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (t == DT_REG) file(dir, e.name, e.length, rel);
        else if (t == DT_DIR && depth < kMaxDepth) subdirs.emplace_back(e.name, e.length);
      }
    }
    for (const std::string& s : subdirs) {
      std::string sub_rel = rel.empty() ? s : rel + "/" + s;
      if (sub_rel == paths::kSharedRecycleDir) continue;  // the bin's files are not the user's media
      Fd sub(open_dir_at(dir, s.c_str(), true));
      if (sub) walk(sub.get(), sub_rel, depth + 1);
    }
  }
};

// One walk of `dir_host`, its top-level folders shared among pool workers while the pool is free.
bool walk_tree(const std::string& dir_host, const std::string& rel, unsigned want, std::vector<MediaRecord>& out) {
  Fd root(open_dir_at(AT_FDCWD, dir_host.c_str(), false));
  if (!root) return false;
  Walker top(want);
  std::vector<std::string> dirs;
  {
    DirReader reader(root.get(), top.buffer.get(), kDirBuffer);
    DirEntry e;
    while (reader.next(e)) {
      unsigned char t = e.type;
      struct stat st;
      if (t == DT_UNKNOWN && fstatat(root.get(), e.name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      if (t == DT_REG) top.file(root.get(), e.name, e.length, rel);
      else if (t == DT_DIR) dirs.emplace_back(e.name, e.length);
    }
  }
  int shares = parallel_pool_free() ? std::min<int>(kMaxWalkers, static_cast<int>(dirs.size())) : 1;
  std::vector<Walker> walkers;
  for (int i = 0; i < std::max(shares, 1); ++i) walkers.emplace_back(want);
  if (!dirs.empty()) {
    parallel_for(shares, [&](int s) {
      for (size_t i = static_cast<size_t>(s); i < dirs.size(); i += static_cast<size_t>(shares)) {
        Fd sub(open_dir_at(root.get(), dirs[i].c_str(), true));
        if (sub) walkers[s].walk(sub.get(), rel.empty() ? dirs[i] : rel + "/" + dirs[i], 1);
      }
    });
  }
  out.insert(out.end(), std::make_move_iterator(top.found.begin()), std::make_move_iterator(top.found.end()));
  for (Walker& w : walkers)
    out.insert(out.end(), std::make_move_iterator(w.found.begin()), std::make_move_iterator(w.found.end()));
  return true;
}

// 0 when the file is no longer the one the walk saw (another inode, another size) or a block
// cannot be read.
// The file the walk saw, reached below the root without following a link on the way (a folder
// swapped for a link since the walk leads nowhere).
int open_beneath(int root, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return openat(root, rel.c_str(), static_cast<int>(how.flags));  // kernels before 5.6
}

uint64_t fingerprint_of(int root, const MediaRecord& r) {
  Fd fd(open_beneath(root, r.path));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != r.inode ||
      static_cast<uint64_t>(st.st_dev) != r.device || static_cast<uint64_t>(st.st_size) != r.size)
    return 0;
  return media_fingerprint(fd.get(), r.size);
}

void append_line(std::string& out, std::string_view tag, int group, const MediaRecord& r, std::string_view shown) {
  out.append(tag).append("\t").append(std::to_string(group)).append("\t");
  out.push_back(media_kind_letter(r.kind));
  out.append("\t").append(std::to_string(r.mtime)).append("\t").append(std::to_string(r.size)).append("\t");
  out.append(shown).append("/").append(r.path).append("\n");
}

bool larger_first(const MediaRecord* a, const MediaRecord* b) {
  return a->size != b->size ? a->size > b->size : a->path < b->path;
}

void append_duplicates(std::string& out, std::vector<MediaRecord>& records, const std::string& root_host,
                       std::string_view shown) {
  std::vector<MediaRecord*> dup;
  for (MediaRecord& r : records)
    if (r.sections & kWantDup) dup.push_back(&r);
  std::sort(dup.begin(), dup.end(), larger_first);
  // Only sizes shared by two different files need a fingerprint; hard links of one file share it.
  std::vector<uint64_t> fp(dup.size(), 0);
  std::vector<size_t> need;
  for (size_t i = 0; i < dup.size();) {
    size_t j = i;
    bool distinct = false;
    while (j < dup.size() && dup[j]->size == dup[i]->size) {
      distinct = distinct || dup[j]->inode != dup[i]->inode || dup[j]->device != dup[i]->device;
      ++j;
    }
    if (distinct)
      for (size_t k = i; k < j; ++k) need.push_back(k);
    i = j;
  }
  Fd root(open_dir_at(AT_FDCWD, root_host.c_str(), false));
  int shares = std::max(1, std::min<int>(processor_count(), static_cast<int>(need.size() / 16)));
  parallel_for(shares, [&](int s) {
    for (size_t n = static_cast<size_t>(s); n < need.size(); n += static_cast<size_t>(shares))
      fp[need[n]] = fingerprint_of(root.get(), *dup[need[n]]);
  });
  int group = 0;
  for (size_t i = 0; i < dup.size();) {
    size_t j = i;
    std::map<uint64_t, std::vector<size_t>> by_fp;
    std::vector<uint64_t> order;
    while (j < dup.size() && dup[j]->size == dup[i]->size) {
      if (fp[j] != 0) {
        auto& v = by_fp[fp[j]];
        if (v.empty()) order.push_back(fp[j]);
        v.push_back(j);
      }
      ++j;
    }
    for (uint64_t f : order) {
      const std::vector<size_t>& members = by_fp[f];
      bool distinct = false;
      for (size_t m : members)
        distinct = distinct || dup[m]->inode != dup[members[0]]->inode || dup[m]->device != dup[members[0]]->device;
      if (!distinct) continue;
      ++group;
      for (size_t m : members) append_line(out, "DUP", group, *dup[m], shown);
    }
    i = j;
  }
}

}  // namespace

unsigned parse_media_request(std::string_view text) {
  unsigned want = 0;
  for_each_line(text, [&](std::string_view line, bool) {
    if (!line.starts_with("KINDS\t")) return true;
    line.remove_prefix(6);
    while (!line.empty()) {
      size_t p = line.find_first_of("\t ,\r");
      std::string_view w = line.substr(0, p);
      for (const Word& k : kWords)
        if (k.word == w) want |= k.bit;
      if (p == std::string_view::npos) break;
      line.remove_prefix(p + 1);
    }
    return false;
  });
  return want;
}

bool scan_media(const std::string& root_host, unsigned want, std::vector<MediaRecord>& out) {
  if (!Fd(open_dir_at(AT_FDCWD, root_host.c_str(), false))) return false;
  unsigned whole = want & (kWantDup | kWantApk | kWantZip | kWantDoc | kWantAud | kWantSh);
  if (whole && !walk_tree(root_host, "", whole, out)) return false;
  // The Android folder alone: only what the whole walk did not already keep.
  unsigned android = 0;
  if ((want & kWantAndApk) && !(want & kWantApk)) android |= kWantApk;
  if ((want & kWantAndZip) && !(want & kWantZip)) android |= kWantZip;
  if ((want & kWantAndAud) && !(want & kWantAud)) android |= kWantAud;
  if (android) walk_tree(root_host + "/Android", "Android", android, out);
  return true;
}

std::string media_result(std::vector<MediaRecord>& records, unsigned want, const std::string& root_host,
                         std::string_view shown) {
  std::string out = "STATUS\tdone\n";
  if (want & kWantDup) append_duplicates(out, records, root_host, shown);
  for (const Section& s : kListSections) {
    std::vector<const MediaRecord*> list;
    for (const MediaRecord& r : records)
      if (r.sections & s.bit) list.push_back(&r);
    std::sort(list.begin(), list.end(), larger_first);
    for (const MediaRecord* r : list) append_line(out, s.tag, 0, *r, shown);
  }
  return out;
}

int run_media_scan() {
  std::string request;
  read_file_capped(paths::kMediaScanFile, request);
  unsigned want = parse_media_request(request);
  write_file_atomic(paths::kMediaScanFile, "STATUS\tscanning\n", 0644);
  std::string root = paths::host(paths::kPrimaryRoot);
  std::vector<MediaRecord> records;
  bool ok = scan_media(root, want, records) &&
            write_file_atomic(paths::kMediaScanFile, media_result(records, want, root, paths::kMediaScanShownRoot), 0644);
  if (ok) return 0;
  write_file_atomic(paths::kMediaScanFile, "STATUS\tfail\n", 0644);
  return -1;
}

}  // namespace tidyd
