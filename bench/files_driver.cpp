// Runs the media scan or a classification run in-process and prints what it did, timed from
// the start of the work (process start-up left out alike for every contender's own figure).
//   files_driver scan HOST_DIR          -> milliseconds on stderr, the report on stdout
//   files_driver guilei RULES_TEXT      -> milliseconds on stderr, the moved count on stdout
// The guilei mode works on the device named by TIDYD_ROOT.
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "storage/guilei_rules.h"
#include "storage/guilei_task.h"
#include "storage/media_scan.h"

namespace {
long long now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long long t0 = now_ns();
  std::string out;
  if (std::strcmp(argv[1], "scan") == 0) {
    std::vector<tidyd::MediaRecord> records;
    if (!tidyd::scan_media(argv[2], tidyd::kWantDup, records)) return 1;
    out = tidyd::media_result(records, tidyd::kWantDup, argv[2], argv[2]);
  } else if (std::strcmp(argv[1], "guilei") == 0) {
    out = std::to_string(tidyd::classify_files(tidyd::parse_classify_rules(argv[2]))) + "\n";
  } else {
    return 2;
  }
  long long ms = (now_ns() - t0) / 1000000;
  fwrite(out.data(), 1, out.size(), stdout);
  fprintf(stderr, "%lld\n", ms);
  return 0;
}
