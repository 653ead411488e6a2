// Whether the user's shared storage is usable yet (after boot, or on a device whose storage is
// still locked), checked before any task touches it.
#pragma once

namespace tidyd {

// True when either of the two fixed shared-storage directories opens as a directory; otherwise
// logs the fixed not-ready line and returns false.
bool storage_ready();

}  // namespace tidyd
