// The device's getprop and setprop as the property layer's way where the C library has no
// property calls (a static build on a phone; the simulated device's tools answer the same way).
#pragma once

namespace tidyd {

// Installs the tools into the property layer; once per process, before the first property call.
void install_property_tools();

}  // namespace tidyd
