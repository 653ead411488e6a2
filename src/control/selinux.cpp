#include "control/selinux.h"

namespace tidyd {

void apply_selinux_rules() {}

}  // namespace tidyd
