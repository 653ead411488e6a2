// Prints the fixed device paths and names the simulated device lays out, one "kName value" line
// each, from the daemon's own constants: the build writes them to generated/device_paths.txt and
// tools/simdevice/simdevice reads that file. An option that needs another constant adds it here.
#include <cstdio>
#include <string_view>

#include "core/paths.h"

namespace {

struct Entry {
  const char* name;
  std::string_view value;
};

#define ENTRY(k) Entry{#k, tidyd::paths::k}
constexpr Entry kEntries[] = {
    ENTRY(kDataDir),           ENTRY(kMainSettings),         ENTRY(kSuppressSettings),
    ENTRY(kOptimizeSettings),  ENTRY(kRedirectSettings),     ENTRY(kCompileSettings),
    ENTRY(kRulesFile),         ENTRY(kExcludeFile),          ENTRY(kClassifyRules),
    ENTRY(kStatsFile),         ENTRY(kModuleProp),           ENTRY(kSummaryKey),
    ENTRY(kSummaryItemSep),    ENTRY(kSummaryValueSep),      ENTRY(kBootWaitDir),
    ENTRY(kBootWaitPath),      ENTRY(kSystemPackageList),    ENTRY(kCompanionPackage),
    ENTRY(kCompanionInstalledPath), ENTRY(kCompanionSharedDir), ENTRY(kCompanionAckDir),
    ENTRY(kAckPrefix),         ENTRY(kCompanionMarker),      ENTRY(kSocketDir),
    ENTRY(kPropertyDir),       ENTRY(kBootProperty),         ENTRY(kPackageDataPrefix),
    ENTRY(kRolesFile),         ENTRY(kSecureSettingsFile),
};
#undef ENTRY

}  // namespace

// device_paths OUT: writes the file (standard output without an argument).
int main(int argc, char** argv) {
  std::FILE* out = argc > 1 ? std::fopen(argv[1], "w") : stdout;
  if (!out) return 1;
  for (const Entry& e : kEntries) {
    if (e.value.find('\n') != std::string_view::npos) return 1;  // one line per constant
    std::fprintf(out, "%s %.*s\n", e.name, static_cast<int>(e.value.size()), e.value.data());
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
