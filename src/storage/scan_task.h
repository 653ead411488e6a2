// The fragment scan: built-in directory scans that remove files or folder contents by name
// anywhere up to 100 levels below each rule's directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/component.h"
#include "storage/exclusion_set.h"

namespace tidyd {

enum ScanType : int { kScanFiles = 0, kScanDirs = 1, kScanBoth = 2 };

struct ScanRule {
  std::string directory;
  int type = kScanBoth;
  std::vector<std::string> names;
};

// "directory+type+name&name..."; fewer than three fields is no rule.
std::optional<ScanRule> parse_scan_rule(std::string_view text);

struct ScanName {
  Component comp;
  int type;
};

// Every rule of one directory, merged.
struct ScanGroup {
  std::string directory;
  std::vector<ScanName> names;
  bool files = false;  // some name admits files
  bool dirs = false;   // some name admits directories
};

struct ScanNode {
  std::string name;  // component below the parent node (job root: empty)
  const ScanGroup* group = nullptr;
  std::vector<std::unique_ptr<ScanNode>> children;
  const ScanNode* child(std::string_view entry) const;
};

struct ScanJob {
  std::string directory;
  ScanNode root;
};

struct ScanPlan {
  std::vector<std::unique_ptr<ScanGroup>> groups;
  std::vector<ScanJob> jobs;
};

// Merges rules of the same directory and nests groups below the jobs that contain them.
ScanPlan plan_scan(const std::vector<ScanRule>& rules);

// Runs every job of the plan; returns the number of removed entries.
uint32_t run_scan_jobs(const ScanPlan& plan, const ExclusionSet& exclusions);

// The task: always 0.
int run_scan_task();

}  // namespace tidyd
