// In-memory copies of the classification rules and the compile settings, replaced whole by an
// upload and read by their tasks.
#pragma once

#include <string>

namespace tidyd {

enum class MemoryCopy { ClassifyRules, CompileSettings };

// The current copy; loaded from the file on first use.
std::string memory_copy(MemoryCopy which);
void set_memory_copy(MemoryCopy which, std::string bytes);

}  // namespace tidyd
