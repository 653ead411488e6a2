// Times the exclusive lock of the optimiser's full VACUUM: for each database given, the
// milliseconds from taking the lock to releasing it (the call holds it from its BEGIN EXCLUSIVE
// to its close). Prints "PATH MS RESULT" per database.
#include <cstdio>
#include <string>

#include "core/fileio.h"
#include "core/services.h"
#include "dbopt/exclusive_vacuum.h"
#include "dbopt/thresholds.h"

int main(int argc, char** argv) {
  using namespace tidyd::dbopt;
  // No app owns the bench's databases: measure the lock itself.
  tidyd::service_hooks().uid_has_process = [](unsigned) { return false; };
  for (int i = 1; i < argc; ++i) {
    const long long t0 = tidyd::mono_ns();
    const Vacuum v = exclusive_vacuum(argv[i], false, VacuumReason::Trigger, thresholds(false));
    const long long t1 = tidyd::mono_ns();
    static const char* const names[] = {"not-run", "done", "busy", "no-space", "unsafe", "not-worth", "failed", "app-running"};
    std::printf("%s %.1f %s\n", argv[i], (t1 - t0) / 1e6, names[static_cast<int>(v)]);
  }
  return 0;
}
