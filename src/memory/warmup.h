// The warm-up thread: when an app comes to the foreground, bring its code mappings back into
// memory before the user touches it.
#pragma once

namespace tidyd::warmup {

// Creates the thread (once); true when it runs. Publishes g_warmup_on.
bool start();
// Wakes the thread to end, joins it and clears the target uid.
void stop();
bool running();
// A managed uid came to the foreground (foreground tracker, any thread).
void notify_foreground(int uid);
// An immediate attempt for the uid already pending.
void wake();

// The last warm-up (monotonic ns, 0 = never) and its pid; reclaim keeps off them for 2 s.
long long last_warmup_ns();
int last_warmup_pid();
// Records a warm-up (warm_up_process calls it).
void note_warmup(int pid, int uid, long long now_ns);

}  // namespace tidyd::warmup
