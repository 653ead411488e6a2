// What a cleaning run changed, kept on disk for as long as the change lasts: a daemon killed
// mid-run must not leave the partition in urgent collection until the next reboot.
#pragma once

#include <string>

#include "f2fs/f2fs_tunables.h"

namespace tidyd {

// Writes the node, the /data options to go back to and the saved tunables (atomically) before
// anything is changed. False when the file could not be written.
bool persist_run(const std::string& node_dir, const std::string& mount_options, const TunableTable& t);

// Puts back what a persisted run changed (the tunables, then the /data options) and removes the
// file; logs one line. False when there was nothing to put back.
bool restore_persisted_run();

// The run put everything back itself.
void forget_persisted_run();

}  // namespace tidyd
