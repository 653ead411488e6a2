#include "inbox/inbox_poller.h"

#include <sys/random.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/event_loop.h"
#include "core/fileio.h"
#include "core/paths.h"
#include "inbox/inbox_client.h"
#include "notify/notifier.h"

namespace tidyd {
namespace {

constexpr size_t kSeenLimit = 800;
constexpr size_t kSeenDrop = 25;
constexpr size_t kSeenReadCap = 4096;
constexpr size_t kIdMax = 16, kRevisionMax = 24, kReplyMax = 1023;
constexpr int kFirstBackoff = 60, kMaxBackoff = 900;

std::mutex g_mu;
bool g_running_poller = false;
uint64_t g_requests = 0;
std::function<bool(int)> g_wait;

// Revisions travel back to the service inside the request line: only these characters may.
bool revision_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '.';
}

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Waits in one-second steps so that the poller ends soon after the daemon stops.
bool default_wait(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (!g_running.load()) return false;
    sleep(1);
  }
  return g_running.load() != 0;
}

void finish() {
  std::lock_guard lk(g_mu);
  unlink(paths::host(paths::kInboxMarker).c_str());
  g_running_poller = false;
}

struct Reply {
  std::string id, revision, kind, reply;
};

bool read_reply(const std::string& body, Reply& r) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto text = [&](const char* key, size_t max, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return out.size() <= max;
  };
  if (!text("id", kIdMax, r.id) || !text("revision", kRevisionMax, r.revision) || !text("kind", 8, r.kind) ||
      !text("reply", kReplyMax, r.reply))
    return false;
  if (r.kind != "rules" && r.kind != "feedback") return false;
  if (r.revision.empty()) return false;
  for (char c : r.revision)
    if (!revision_char(c)) return false;
  return true;
}

void poller_main() {
  std::string seen = inbox::load_seen_list();
  inbox::Service service = inbox::service_from_settings();
  int failures = 0;
  while (g_running.load()) {
    if (int wait = inbox::backoff_seconds(failures); wait > 0) {
      std::function<bool(int)> w;
      {
        std::lock_guard lk(g_mu);
        w = g_wait;
      }
      if (!(w ? w(wait) : default_wait(wait))) break;
    }
    uint64_t asked;
    {
      std::lock_guard lk(g_mu);
      asked = g_requests;
    }
    std::string id = installation_id();
    if (!valid_id(id)) {
      ++failures;
      continue;
    }
    inbox::Answer a = inbox::inbox_request(service, id, seen);
    if (a.no_tls) break;  // this device cannot reach the service at all
    if (a.status == 204) {
      std::lock_guard lk(g_mu);
      if (g_requests == asked) {
        unlink(paths::host(paths::kInboxMarker).c_str());
        g_running_poller = false;
        return;
      }
      failures = 0;
      continue;
    }
    if (a.status == 205) {
      failures = 0;
      continue;
    }
    Reply r;
    if (a.status == 200 && read_reply(a.body, r) && !inbox::seen_contains(seen, r.revision)) {
      const bool rules = r.kind == "rules";
      Notifier::notify_async(rules ? "收到规则回复" : "收到反馈回复", r.reply, r.id, rules ? "rule_id" : "feedback_id", r.id);
      inbox::seen_append(seen, r.revision);
      write_file_atomic(paths::kInboxSeenFile, seen, 0644);
      failures = 0;
      continue;
    }
    ++failures;
  }
  finish();
}

}  // namespace

void start_inbox_poller() {
  std::lock_guard lk(g_mu);
  ++g_requests;
  if (g_running_poller) return;
  write_file_atomic(paths::kInboxMarker, "1\n", 0644);
  try {
    std::thread(poller_main).detach();
    g_running_poller = true;
  } catch (const std::exception&) {
    unlink(paths::host(paths::kInboxMarker).c_str());  // the next "INBOX" tries again
  }
}

bool inbox_poller_running() {
  std::lock_guard lk(g_mu);
  return g_running_poller;
}

std::string installation_id() {
  std::string id;
  if (read_file_capped(paths::kInstallIdFile, id, 256) == 0) {
    id = std::string(trim(id));
    if (valid_id(id)) return id;
  }
  unsigned char raw[16];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return {};
  static const char kHex[] = "0123456789abcdef";
  id.clear();
  for (unsigned char b : raw) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return write_file_atomic(paths::kInstallIdFile, id + "\n", 0600) ? id : std::string();
}

namespace inbox {

std::string load_seen_list() {
  std::string raw;
  if (read_file_capped(paths::kInboxSeenFile, raw, kSeenReadCap) != 0) return {};
  std::string list;
  for (char c : raw)
    if (revision_char(c) || c == ',') list.push_back(c);
  if (list.size() >= kSeenLimit) {  // keep the newest revisions, from a whole one on
    size_t cut = list.find(',', list.size() - kSeenLimit + kSeenDrop);
    list = cut == std::string::npos ? std::string() : list.substr(cut + 1);
  }
  return list;
}

bool seen_contains(std::string_view list, std::string_view revision) {
  while (!list.empty()) {
    size_t c = list.find(',');
    if (list.substr(0, c) == revision) return true;
    if (c == std::string_view::npos) break;
    list.remove_prefix(c + 1);
  }
  return false;
}

void seen_append(std::string& list, std::string_view revision) {
  if (!list.empty()) list.push_back(',');
  list.append(revision);
  if (list.size() >= kSeenLimit) list.erase(0, kSeenDrop);
}

int backoff_seconds(int failures) {
  if (failures <= 0) return 0;
  int s = kFirstBackoff;
  for (int i = 1; i < failures && s < kMaxBackoff; ++i) s *= 2;
  return s < kMaxBackoff ? s : kMaxBackoff;
}

void set_backoff_wait_for_test(std::function<bool(int)> wait) {
  std::lock_guard lk(g_mu);
  g_wait = std::move(wait);
}

}  // namespace inbox
}  // namespace tidyd
