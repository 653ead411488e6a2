// The redirect monitor: moves what appears in watched shared-storage folders into their targets
// about a second after it was last written, and binds mount-rule targets over their sources.
// It is the body of the redirect policy thread; one body runs at a time.
#pragma once

#include <string_view>

namespace tidyd {

// Before the thread is created: sets the running flag and creates the stop descriptor.
void prepare_redirect_monitor();
// One run: reads the rules and serves them until woken. Detaches the binds it made on return.
void run_redirect_monitor();
// Asks a running body to return.
void wake_redirect_monitor();
// Makes a running body return so that the next run reads the rules again (the thread stays).
void reload_redirect_monitor();

// Moves the entry `name` of the device directory `dir` into `target` (created when missing)
// without replacing anything there: a taken name becomes "name_1.ext", "name_2.ext", ...
// Across file systems a regular file is copied and its source removed; a failed copy leaves
// the source as it was and no partial target. True when it was moved.
bool redirect_move_entry(std::string_view dir, std::string_view name, std::string_view target);

}  // namespace tidyd
