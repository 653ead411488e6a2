// SELinux rules that let app domains reach the filesystem control socket.
#pragma once

namespace tidyd {

// Run once by the start-up thread.
void apply_selinux_rules();

}  // namespace tidyd
