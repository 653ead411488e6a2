#include "control/notify/package_index.h"

namespace tidyd {

// Placeholder bodies until the package-manager layer lands.
std::string PackageIndex::package_states() { return "FAIL PACKAGE_STATES\n"; }
std::vector<std::string> PackageIndex::installed_packages(std::string_view) { return {}; }

}  // namespace tidyd
