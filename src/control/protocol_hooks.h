// Command rows whose back-ends live in other subsystems; the daemon's wiring fills them in. A row
// without a back-end in this build is an unknown command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tidyd {

struct ProtocolHooks {
  using Text = std::function<std::string()>;
  using TextArg = std::function<std::string(std::string_view)>;
  Text report, disk_data, disk_all, f2fs_counts, schedule_listing, run_all, stop, app_kernel_list,
      recycle_list;
  TextArg apply, apply_checked, run_task, app_kernel_set, recycle_restore, recycle_purge, section_set;
  std::function<void()> start_inbox;
};

ProtocolHooks& protocol_hooks();

}  // namespace tidyd
