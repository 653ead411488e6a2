// The classification task `guilei`: files matched by the user's rules move from their source
// folders into the rules' target folders; nothing is deleted or replaced.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/guilei_rules.h"

namespace tidyd {

// Every source directory a rule names (wildcards expanded), below the storage base.
std::vector<std::string> expand_source(const std::string& spec);

// Runs the rules and returns the number of files moved.
uint32_t classify_files(const std::vector<ClassifyRule>& rules);

// The task entry: always 0.
int run_classify_task();

}  // namespace tidyd
