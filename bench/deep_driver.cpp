// Runs one task of the deep-cleaning benchmark in-process on a simulated device (TIDYD_ROOT) and
// prints the milliseconds of the whole run: "empty", "wx", "qq", "dy", "app" or "system".
#include <cstdio>
#include <string_view>

#include "core/fileio.h"
#include "storage/deep_tasks.h"
#include "storage/empty_clean.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string_view task = argv[1];
  int (*run)() = task == "empty" ? tidyd::run_empty_task
                 : task == "wx"  ? tidyd::run_wx_task
                 : task == "qq"  ? tidyd::run_qq_task
                 : task == "dy"  ? tidyd::run_dy_task
                 : task == "app" ? tidyd::run_app_task
                 : task == "system" ? tidyd::run_system_task
                                    : nullptr;
  if (!run) return 2;
  long long t0 = tidyd::mono_ns();
  run();
  std::printf("%.1f\n", (tidyd::mono_ns() - t0) / 1e6);
  return 0;
}
