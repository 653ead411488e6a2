// Mounts made by the storage tests stay in a mount namespace of the test process's own: before
// any test runs (and before any thread starts), a process running as root leaves the machine's
// namespace and makes every mount in its copy private, so nothing it mounts is seen outside and
// everything it mounts goes when it exits, whatever the test's end.
#pragma once

namespace tidyd::test {

// True when this process has its own private mount namespace.
bool private_mounts();

}  // namespace tidyd::test

#define REQUIRE_PRIVATE_MOUNTS()                                                     \
  if (!::tidyd::test::private_mounts())                                              \
  GTEST_SKIP() << "needs root and a mount namespace of the test's own to mount"
