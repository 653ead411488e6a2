// A private mount namespace for a whole test binary (linked into the binaries whose tests mount).
#pragma once

namespace tidyd::test {

// True when this process runs in a private mount namespace of its own (root only); the tests
// that mount need it.
bool own_mount_namespace();

}  // namespace tidyd::test
