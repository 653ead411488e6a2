/*
 * Maps device paths to host paths under an optional root directory and supplies the socket name
 * and TCP port. The settings come from environment variables, read once on first use through
 * loaded() and again when reload_from_env is called. With no root set, host() returns paths
 * unchanged.
 */
#include "core/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace tidyd::paths {
namespace {

struct Env {
  std::string root;
  std::string abstract_name{kAbstractName};
  uint16_t port = kTcpPort;
};

Env& env() {
  static Env e;
  return e;
}

std::once_flag g_once;

void load() {
  Env& e = env();
  const char* r = std::getenv("TIDYD_ROOT");
  e.root = r ? r : "";
  while (e.root.size() > 1 && e.root.back() == '/') e.root.pop_back();
  // A root of "/" counts as no root.
  if (e.root == "/") e.root.clear();
  const char* s = std::getenv("TIDYD_SOCKET");
  e.abstract_name = (s && *s) ? s : std::string(kAbstractName);
  e.port = kTcpPort;
  if (const char* p = std::getenv("TIDYD_TCP_PORT")) {
    char* end = nullptr;
    long v = std::strtol(p, &end, 10);
    // The whole text must be a number from 1 to 65535, otherwise the default port stays.
    if (end && *end == '\0' && v > 0 && v < 65536) e.port = static_cast<uint16_t>(v);
  }
}

const Env& loaded() {
  std::call_once(g_once, load);
  return env();
}

}  // namespace

const std::string& root() { return loaded().root; }

void reload_from_env() {
  // Uses up the flag, so a later loaded() does not run load() a second time.
  std::call_once(g_once, [] {});
  load();
}

std::string host(std::string_view p) {
  const std::string& r = root();
  if (r.empty() || p.empty() || p[0] != '/') return std::string(p);
  // The prefix counts only when it ends at a slash or at the end of the path; it is then replaced
  // by the root, not nested below it.
  if (p.compare(0, kRootView.size(), kRootView) == 0 &&
      (p.size() == kRootView.size() || p[kRootView.size()] == '/')) {
    p.remove_prefix(kRootView.size());
    if (p.empty()) return r;
  }
  std::string out;
  out.reserve(r.size() + p.size());
  out.append(r).append(p);
  return out;
}

std::string host_search_path(std::string_view sp) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t colon = sp.find(':', start);
    std::string_view dir = sp.substr(start, colon == std::string_view::npos ? sp.npos : colon - start);
    // Testing start as well keeps an empty first entry: ":/a" retains its leading colon.
    if (!out.empty() || start > 0) out.push_back(':');
    out += host(dir);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

bool relative_walks_allowed() {
  const std::string& r = root();
  if (r.empty()) return true;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return false;
  char real_root[PATH_MAX];
  // getcwd gives a path without symbolic links, so the root is resolved before comparing. The
  // slash test keeps /tmp/r2 from passing as inside /tmp/r.
  if (!realpath(r.c_str(), real_root)) return false;
  std::string_view c(cwd), rr(real_root);
  return c.compare(0, rr.size(), rr) == 0 && (c.size() == rr.size() || c[rr.size()] == '/');
}

uint16_t tcp_port() { return loaded().port; }
const std::string& abstract_name() { return loaded().abstract_name; }

}  // namespace tidyd::paths
