// Runs the junk-cleaning engine once on a simulated device (TIDYD_ROOT) with the rules file
// given, the built-in exclusions applied, and prints the milliseconds it took, from reading the
// rules file to the end of the walk (and the commit of the recycle batch with --recycle).
// Exits 3 when --recycle is asked for and the recycle batch does not open.
#include <cstdio>
#include <string>

#include "core/fileio.h"
#include "storage/recycle_bin.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool recycle = argc > 2 && std::string(argv[2]) == "--recycle";
  long long t0 = tidyd::mono_ns();
  std::vector<std::string> rules = tidyd::read_rule_file(argv[1]);
  tidyd::ExclusionSet ex = tidyd::build_exclusions(nullptr);
  tidyd::PatternList forced;
  tidyd::PatternList ordinary{{}, &rules};
  tidyd::RecycleBatch batch;
  if (recycle && !tidyd::open_batch(batch)) {
    std::fprintf(stderr, "recycle batch not opened\n");
    return 3;
  }
  uint32_t n = tidyd::run_rules(forced, ordinary, ex);
  if (recycle) tidyd::close_batch(batch);
  long long t1 = tidyd::mono_ns();
  std::fprintf(stderr, "removed=%u\n", n);
  std::printf("%.1f\n", (t1 - t0) / 1e6);
  return 0;
}
