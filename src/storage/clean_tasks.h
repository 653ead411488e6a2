// Task entries of the junk cleaning ("regular", code 2) and the fragment scan ("scan", code 8).
#pragma once

namespace tidyd {

int run_regular_task();
int run_scan_task();

}  // namespace tidyd
