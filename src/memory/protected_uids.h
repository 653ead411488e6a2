// The uids the system depends on (home screen, keyboard, a few fixed system packages): never
// frozen, killed or reclaimed. Refreshed lazily, at most once per 300 s, on the memory thread.
#pragma once

#include <string>
#include <string_view>

namespace tidyd::protected_uids {

struct Snapshot {
  std::string home_package;   // "" when none was found
  std::string input_package;
  int home_uid = 0;
  int input_uid = 0;
  int package_a_uid = 0;
  int package_b_uid = 0;
  int further[8] = {};
  int further_count = 0;
};

// Recomputes the uids when the previous refresh is 300 s old or more (or never ran).
void refresh();
// The same without the age rule (start of freeze mode, tests).
void refresh_now();
Snapshot snapshot();

// Not an app uid, or one of the protected uids.
bool is_protected_uid(int uid);
// Not an app uid, or the keyboard, package A or package B (never counted as the foreground app).
bool is_excluded_from_foreground(int uid);

// Parsers of the two system files, exposed for tests: the home role holder and the default
// keyboard (its package part). "" when not found.
std::string home_package_from_roles(std::string_view text);
std::string input_package_from_settings(std::string_view text);

// Test seam: forget the uids and the refresh time.
void reset_for_test();

}  // namespace tidyd::protected_uids
