#include <string>

#include "core/paths.h"
#include "core/policy_supervisor.h"
#include "memory/freezer.h"
#include "memory/process_table.h"
#include "memory/ram_suppressor.h"

namespace tidyd {
namespace {

bool holds_pids(const std::string& group_dir) {
  int pid[1];
  return process_table::read_pid_list(group_dir + "/cgroup.procs", pid, 1) > 0;
}

}  // namespace

void release_frozen_leftovers_at_start() {
  if (PolicySupervisor::should_run(PolicySupervisor::kMemory)) return;  // the memory thread adopts them
  bool any = false;
  for (std::string_view root : paths::kFreezerRoots)
    any = any || holds_pids(std::string(root) + "/" + std::string(paths::kFreezerGroupName));
  for (std::string_view dir : paths::kEarlierFreezerGroups) any = any || holds_pids(std::string(dir));
  if (any) Freezer::instance().release_leftovers();
}

}  // namespace tidyd
