// The task `wyy`: opens the first valid published link in the NetEase Cloud Music app.
#pragma once

namespace tidyd {

// Always 0.
int run_wyy_task();

}  // namespace tidyd
