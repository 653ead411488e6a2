// A complete compile run over the selected packages: the body of the dex2 task, the check after a
// restart, and the start-up compile of one package.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "compile/compile_settings.h"

namespace tidyd {

// True when no package failed (also after a cancel and for an empty list). With `stop`, the run
// also ends before the next package once it reads true (the background thread is stopping).
bool compile_run(const CompileSettings& settings, bool force, const std::atomic<bool>* stop = nullptr);
// The dex2 task: 0 when compile_run returned true, 1 otherwise.
int run_compile_task();

// Texts of a run.
std::string compile_title(std::string_view mode, bool accelerate);
std::string compile_summary(std::string_view mode, int ok, int failed, bool cancelled, bool force);

// The start-up thread's compile of the fixed package with "speed" (skipped after a stop request),
// after putting back compiler properties a daemon that died while accelerating left raised.
void compile_startup_package();

}  // namespace tidyd
