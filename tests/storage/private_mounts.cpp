#include "storage/private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>

namespace tidyd::test {
namespace {

bool enter_private_namespace() {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  setenv("SIMDEVICE_PRIVATE_MOUNTS", "1", 1);  // simulated devices may bind their domains apart
  return true;
}

// Static initialisation runs before main and before any thread: the whole process moves.
const bool g_private = enter_private_namespace();

}  // namespace

bool private_mounts() { return g_private; }

}  // namespace tidyd::test
