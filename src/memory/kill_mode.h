// Kill mode: background app processes that the system already ranks as expendable are killed
// when used memory passes the threshold. Processes are recognised by pid and identity (the inode
// of their /proc directory), so a recycled pid is never signalled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/exclusion_list.h"

namespace tidyd::kill_mode {

struct Candidate {
  uint64_t identity = 0;
  int pid = 0;
  long mib = 0;
  std::string name;
};

// The identity of a live pid (0 when it has none any more).
uint64_t identity_of(int pid, int proc_fd);

// Per-process decisions between scans: non-candidates are not looked at again for a while.
class DecisionCache {
 public:
  static constexpr int kPositions = 256;
  // Advances the generation by the cycles since the previous scan.
  void advance(int cycles) { generation_ += cycles; }
  bool holds(int pid, uint64_t identity) const;
  void enter(int pid, uint64_t identity, int lifetime);

 private:
  struct Slot {
    int pid = 0;
    uint64_t identity = 0;
    long long expires = 0;
  };
  Slot slots_[kPositions][2];
  long long generation_ = 0;
};

struct ScanPolicy {
  const ExclusionList* exclusions = nullptr;
  int deep_floor = 0;  // 0: only secondary processes (names with ':')
};

class CandidateList {
 public:
  // Refills the list from the apps cgroup tree (protected and frozen uids left out).
  void scan(const ScanPolicy& policy, int proc_fd, int cycles_since_last);
  const std::vector<Candidate>& entries() const { return entries_; }
  std::vector<Candidate>& entries() { return entries_; }
  // Gives memory back by age (timer cycles since the last scan); true when the whole list should go.
  bool trim(int age);

 private:
  void consider(int pid, const ScanPolicy& policy, int proc_fd);
  std::vector<Candidate> entries_;
  std::unique_ptr<DecisionCache> cache_;
  std::unordered_map<uint64_t, std::string> names_;  // identity -> command line name
};

// Kills the entries in order (names matched by the exclusion list are spared); logs and counts
// each death. Returns how many died.
int kill_candidates(const std::vector<Candidate>& list, const ExclusionList* exclusions);

}  // namespace tidyd::kill_mode
