// Moving one file into a folder without ever replacing what is there: a taken name becomes
// "name_1.ext", "name_2.ext", …; across file systems the file is copied, synced and linked in
// under its final name before the source goes, so a failure leaves the source whole and no
// partial file behind.
#pragma once

#include <string>
#include <string_view>

namespace tidyd {

// The name with "_" + n before its last "." (or appended when it has none); n = 0: the name.
std::string collision_name(std::string_view name, unsigned n);

// Moves `name` from `src_dir` into `dst_dir`; on success `final_name` holds the name it got.
bool move_into(int src_dir, const char* name, int dst_dir, std::string& final_name);

// Test seams: take the copy path even within one file system; fail a copy after this many bytes
// (-1: never).
void set_move_copy_always_for_test(bool on);
void set_move_copy_fault_for_test(long long after_bytes);

}  // namespace tidyd
