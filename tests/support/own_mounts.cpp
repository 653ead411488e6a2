// This binary's mounts (a tmpfs of a test's own) stay in a mount namespace of the process's own:
// before any test runs, and so before any thread starts, a process running as root leaves the
// machine's namespace and makes every mount of its copy private. Nothing it mounts is seen
// outside, and all of it goes when the process ends, however a test ends.
#include "support/own_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tidyd::test {
namespace {

bool enter_own_namespace() {
  return geteuid() == 0 && unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

const bool g_own = enter_own_namespace();

}  // namespace

bool own_mount_namespace() { return g_own; }

}  // namespace tidyd::test
