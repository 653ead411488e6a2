#include "platform/properties.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>

namespace tidyd::platform {
namespace {

// bionic's property API, looked up at run time so the same code builds on any C library. A
// static binary finds nothing here, even on a phone, and goes through the tools instead.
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

std::atomic<decltype(PropertyTools::get)> g_tool_get{nullptr};
std::atomic<decltype(PropertyTools::set)> g_tool_set{nullptr};

// Polling the tools: quick at first (a test or a late boot step), then at most once a second.
constexpr long kFirstPollMs = 50;
constexpr long kMaxPollMs = 1000;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

std::optional<std::string> tool_get(std::string_view name) {
  auto get = g_tool_get.load();
  if (!get) return std::nullopt;
  auto v = get(name);
  if (!v) return std::nullopt;
  // getprop prints the value and a line feed, or an empty line for a property that is not set.
  while (!v->empty() && (v->back() == '\n' || v->back() == '\r')) v->pop_back();
  if (v->empty()) return std::nullopt;
  return v;
}

std::optional<std::string> native_get(const Native& n, std::string_view name) {
  const void* pi = n.find(std::string(name).c_str());
  if (!pi) return std::nullopt;
  std::string out;
  n.read_callback(pi, [](void* cookie, const char*, const char* value, unsigned) {
    *static_cast<std::string*>(cookie) = value;
  }, &out);
  if (out.empty()) return std::nullopt;
  return out;
}

// The native wait: the property's serial changes wake us; nullopt when it does not exist yet.
std::optional<std::optional<std::string>> native_wait(const Native& n, std::string_view name,
                                                      std::string_view old_value, long long deadline) {
  const void* pi = n.find(std::string(name).c_str());
  if (!pi || !n.wait) return std::nullopt;
  while (true) {
    auto v = native_get(n, name);
    if (v && *v != old_value) return v;
    timespec rel{};
    const timespec* relp = nullptr;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      if (left <= 0) return v;
      rel.tv_sec = static_cast<time_t>(left / 1000);
      rel.tv_nsec = static_cast<long>(left % 1000) * 1000000L;
      relp = &rel;
    }
    unsigned serial = 0;
    n.wait(pi, 0, &serial, relp);
  }
}

}  // namespace

void set_property_tools(PropertyTools tools) {
  g_tool_get.store(tools.get);
  g_tool_set.store(tools.set);
}

bool native_properties() { return native().ok(); }

std::optional<std::string> property_get(std::string_view name) {
  const Native& n = native();
  return n.ok() ? native_get(n, name) : tool_get(name);
}

bool property_set(std::string_view name, std::string_view value) {
  const Native& n = native();
  if (n.ok()) return n.set(std::string(name).c_str(), std::string(value).c_str()) == 0;
  auto set = g_tool_set.load();
  return set && set(name, value);
}

std::optional<std::string> property_wait_change(std::string_view name, std::string_view old_value,
                                                int timeout_ms) {
  const long long deadline = timeout_ms >= 0 ? now_ms() + timeout_ms : -1;
  const Native& n = native();
  if (n.ok())
    if (auto v = native_wait(n, name, old_value, deadline)) return *v;
  // Without a serial to wait on: poll, with a bounded back-off.
  long pause = kFirstPollMs;
  while (true) {
    auto v = property_get(name);
    if (v && *v != old_value) return v;
    long wait = pause;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      if (left <= 0) return v;
      if (left < wait) wait = static_cast<long>(left);
    }
    sleep_ms(wait);
    pause = pause * 2 > kMaxPollMs ? kMaxPollMs : pause * 2;
  }
}

}  // namespace tidyd::platform
