// Runs the database optimiser once over a simulated device (TIDYD_ROOT) and prints, on one line,
// the databases processed, the wall-clock milliseconds and the bytes this process caused to be
// written (write_bytes of /proc/self/io, every thread included).
#include <cstdio>
#include <string>

#include "core/fileio.h"
#include "core/services.h"
#include "dbopt/db_optimizer.h"

namespace {

// Read directly: the daemon's reader would look for /proc inside the simulated device.
long long write_bytes_of_self() {
  FILE* f = std::fopen("/proc/self/io", "r");
  if (!f) return -1;
  char line[256];
  long long v = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "write_bytes: %lld", &v) == 1) break;
  std::fclose(f);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  const bool extra = argc > 1 && std::string(argv[1]) == "--extra";
  // The workload's files belong to the bench's own uid, which always has processes; the apps they
  // stand for are not running.
  tidyd::service_hooks().uid_has_process = [](unsigned) { return false; };
  const long long before = write_bytes_of_self();
  const long long t0 = tidyd::mono_ns();
  const int n = tidyd::dbopt::DbOptimizer(extra).run();
  const long long t1 = tidyd::mono_ns();
  std::printf("%d %.1f %lld\n", n, (t1 - t0) / 1e6, write_bytes_of_self() - before);
  return 0;
}
