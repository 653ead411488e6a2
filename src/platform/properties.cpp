/*
 * Gets, sets and waits for named text values, through bionic's functions when dlsym finds them and
 * through files in g_dir otherwise. native() settles that choice once per process, on first use.
 * On the file side, property_set renames a finished temporary file into place, file_get reads it
 * back without trailing line ends, and property_wait_change re-reads it whenever inotify reports
 * activity or a short wait runs out. g_dir is shared between threads and guarded by g_dir_mu.
 */
#include "platform/properties.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tidyd::platform {
namespace {

// bionic's property API, looked up at run time so the same code builds on any C library.
struct Native {
  const void* (*find)(const char*) = nullptr;
  void (*read_callback)(const void*, void (*)(void*, const char*, const char*, unsigned), void*) = nullptr;
  bool (*wait)(const void*, unsigned, unsigned*, const struct timespec*) = nullptr;
  int (*set)(const char*, const char*) = nullptr;
  // wait is left out because get and set work without it; property_wait_change tests it
  // separately.
  bool ok() const { return find && read_callback && set; }
};

const Native& native() {
  static Native n = [] {
    Native x;
    x.find = reinterpret_cast<decltype(x.find)>(dlsym(RTLD_DEFAULT, "__system_property_find"));
    x.read_callback = reinterpret_cast<decltype(x.read_callback)>(dlsym(RTLD_DEFAULT, "__system_property_read_callback"));
    x.wait = reinterpret_cast<decltype(x.wait)>(dlsym(RTLD_DEFAULT, "__system_property_wait"));
    x.set = reinterpret_cast<decltype(x.set)>(dlsym(RTLD_DEFAULT, "__system_property_set"));
    return x;
  }();
  return n;
}

std::mutex g_dir_mu;
std::string g_dir = "/dev/__properties__/tidyd";

std::string dir() {
  std::lock_guard<std::mutex> l(g_dir_mu);
  return g_dir;
}

// The name becomes a single file name under dir(), so a slash or a dot entry must not lead
// elsewhere, and a NUL would cut the path short in c_str().
bool valid_name(std::string_view n) {
  if (n.empty() || n.size() > 255) return false;
  for (char c : n)
    if (c == '/' || c == '\0') return false;
  return n != "." && n != "..";
}

std::optional<std::string> file_get(std::string_view name) {
  if (!valid_name(name)) return std::nullopt;
  std::string path = dir() + "/" + std::string(name);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[256];
  std::string v;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && v.size() < 4096) v.append(buf, static_cast<size_t>(n));
  close(fd);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

}  // namespace

void set_property_dir(std::string host_dir) {
  std::lock_guard<std::mutex> l(g_dir_mu);
  g_dir = std::move(host_dir);
}

bool native_properties() { return native().ok(); }

std::optional<std::string> property_get(std::string_view name) {
  const Native& n = native();
  if (!n.ok()) return file_get(name);
  const void* pi = n.find(std::string(name).c_str());
  if (!pi) return std::nullopt;
  std::string out;
  n.read_callback(pi, [](void* cookie, const char*, const char* value, unsigned) {
    *static_cast<std::string*>(cookie) = value;
  }, &out);
  return out;
}

bool property_set(std::string_view name, std::string_view value) {
  const Native& n = native();
  if (n.ok()) return n.set(std::string(name).c_str(), std::string(value).c_str()) == 0;
  if (!valid_name(name)) return false;
  std::string path = dir() + "/" + std::string(name);
  // Readers see either the old value or the whole new one, because rename replaces the file in one
  // step; it also raises the IN_MOVED_TO that property_wait_change watches for.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  // close comes first in the expression so that the descriptor is released even after a failed
  // write.
  ok = close(fd) == 0 && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

std::optional<std::string> property_wait_change(std::string_view name, std::string_view old_value,
                                                int timeout_ms) {
  const Native& n = native();
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto elapsed_ms = [&] {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
  };
  if (n.ok() && n.wait) {
    const void* pi = n.find(std::string(name).c_str());
    if (pi) {
      while (true) {
        auto v = property_get(name);
        if (v && *v != old_value) return v;
        timespec rel{};
        const timespec* relp = nullptr;
        if (timeout_ms >= 0) {
          // The remainder is worked out anew from the start time on each pass, so early wake-ups
          // do not stretch the limit: 1300 ms left becomes 1 s and 300000000 ns.
          long left = timeout_ms - static_cast<long>(elapsed_ms());
          if (left <= 0) return v;
          rel.tv_sec = left / 1000;
          rel.tv_nsec = (left % 1000) * 1000000L;
          relp = &rel;
        }
        unsigned serial = 0;
        n.wait(pi, 0, &serial, relp);
      }
    }
  }
  // File fallback: an inotify watch on the directory, re-checking on every event.
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino >= 0 && inotify_add_watch(ino, dir().c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    close(ino);
    ino = -1;
  }
  std::optional<std::string> v;
  // The watch is set up before the first read, so a change landing between read and poll leaves a
  // queued event and poll returns at once.
  while (true) {
    v = file_get(name);
    if (v && *v != old_value) break;
    // Checks are about 250 ms apart at most, even with no event or no watch; a limit of 600 ms
    // gives waits of about 250, 250 and 100.
    long wait = 250;
    if (timeout_ms >= 0) {
      long left = timeout_ms - static_cast<long>(elapsed_ms());
      if (left <= 0) break;
      if (left < wait) wait = left;
    }
    if (ino >= 0) {
      pollfd p{ino, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(wait)) > 0) {
        // Events are drained until the non-blocking read finds no more; leftovers would make the
        // next poll return immediately.
        char buf[4096];
        while (read(ino, buf, sizeof buf) > 0) {
        }
      }
    } else {
      timespec ts{0, wait * 1000000L};
      nanosleep(&ts, nullptr);
    }
  }
  if (ino >= 0) close(ino);
  return v;
}

}  // namespace tidyd::platform
