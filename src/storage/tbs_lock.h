// The lock of an app's TBS directories (its web-kernel files, "app_tbs*" in its data directory):
// emptied and made immutable, so the app cannot fill them again. Ours when the directory carries
// the marker attribute; an immutable directory without it belongs to someone else and stays.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// Locks (`lock`) or unlocks the TBS directories of `package` under every user directory of
// `user_root` (a device path). Reply: "OK\n", "INVALID_PACKAGE\n", "BUSY\n", "FAIL ...\n".
std::string tbs_lock(std::string_view user_root, std::string_view package, bool lock);
// "OK\n" and one "package\t1\n" (some TBS directory locked) or "package\t0\n" line per package
// that has TBS directories; "BUSY\n" or "FAIL ...\n" otherwise.
std::string tbs_status(std::string_view user_root);

// The control commands: "APP_KERNEL_SET <package> <0|1>" (its argument) and "APP_KERNEL_LIST".
std::string app_kernel_set_reply(std::string_view argument);
std::string app_kernel_list_reply();

}  // namespace tidyd
