// Task entries of the deep cleaning of app caches: WeChat ("wx"), QQ and TIM ("qq"), short-video
// apps ("dy"), apps in general ("app") and the system ("system"). Each is one rule-task run with
// its own built-in list.
#pragma once

namespace tidyd {

int run_wx_task();
int run_qq_task();
int run_dy_task();
int run_app_task();
int run_system_task();

}  // namespace tidyd
