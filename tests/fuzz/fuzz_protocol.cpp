// Feeds arbitrary bytes through the request framing, the trust rule and the command table, the
// way a connection's reader does. Runs on a throw-away simulated device of its own, with the task
// pool never started, so nothing it sends can reach the host.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "control/control_server.h"
#include "control/protocol.h"
#include "core/client.h"
#include "core/paths.h"

namespace {

std::string g_device;

void remove_device() {
  if (!g_device.empty()) system(("rm -rf '" + g_device + "'").c_str());
}

void make_device() {
  static bool done = false;
  if (done) return;
  done = true;
  char tmpl[] = "/tmp/tidyd-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  std::string dir = tmpl;
  g_device = dir;
  atexit(remove_device);
  std::string cmd = "TIDYD_BINARY_DIR='" TIDYD_BINARY_DIR "' '" TIDYD_SOURCE_DIR "/tools/simdevice/simdevice' '" + dir +
                    "' >/dev/null 2>&1";
  if (system(cmd.c_str()) != 0) {
    // A bare data directory is enough for the settings and file commands.
    system(("mkdir -p '" + dir + "/data/adb/tidyd' '" + dir + "/data/adb/modules/tidyd'").c_str());
  }
  setenv("TIDYD_ROOT", dir.c_str(), 1);
  tidyd::paths::reload_from_env();
  tidyd::register_control_commands();
  if (chdir(dir.c_str()) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  make_device();
  if (size == 0) return 0;
  const int trust = (data[0] & 1) ? tidyd::kTrusted : tidyd::kOrdinary;
  std::string_view buf(reinterpret_cast<const char*>(data) + 1, size - 1);
  tidyd::count_client_requests(buf);
  while (!buf.empty()) {
    uint64_t total = 0;
    bool known = false;
    tidyd::Frame f = tidyd::frame_request(buf, total, known);
    if (f != tidyd::Frame::Complete) break;
    if (total == 0 || total > buf.size()) abort();
    std::string_view req = buf.substr(0, static_cast<size_t>(total));
    tidyd::Outcome o = tidyd::route_request(req, trust);
    if (o.kind == tidyd::Outcome::Close) break;
    buf.remove_prefix(static_cast<size_t>(total));
  }
  return 0;
}
