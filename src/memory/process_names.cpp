// Display names of processes and the protected-name test that keeps shells, root tools and the
// system's user interface out of reach.
#include <cstring>
#include <string_view>

#include "core/paths.h"
#include "memory/proc_read.h"
#include "memory/process_table.h"

namespace tidyd::process_table {
namespace {

// Matched anywhere in a name or command line, ASCII case ignored.
constexpr std::string_view kProtectedParts[] = {
    "inputmethod",   "systemui",       "system_server", "permissioncontroller", "packageinstaller",
    "launcher",      "miui.home",      "globallauncher", paths::kProtectedOwnName, "screenshot",
    "screenrecorder", "screencapture", "mediaeditor",   "usap",                 "pre-initialized",
};
// Matched as the whole text, with case.
constexpr std::string_view kProtectedExact[] = {"sh", "su", "mksh", "adbd", "toybox", "magisk", "system"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_nocase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return false;
  for (size_t i = 0; i + part.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < part.size() && lower(text[i + j]) == part[j]) ++j;
    if (j == part.size()) return true;
  }
  return false;
}

// The base name of the first word: up to the first NUL or blank, after the last '/' or '\'.
std::string_view first_word_base(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && text[end] != '\0' && text[end] != ' ') ++end;
  std::string_view word = text.substr(0, end);
  size_t slash = word.find_last_of("/\\");
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

void store(char* out, size_t cap, std::string_view text) {
  if (!out || cap == 0) return;
  size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

bool is_protected_name(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view part : kProtectedParts)
    if (contains_nocase(text, part)) return true;
  for (std::string_view exact : kProtectedExact)
    if (text == exact) return true;
  return false;
}

bool process_name(int pid, char* out, size_t cap) {
  if (out && cap) out[0] = '\0';
  char buf[191];
  ssize_t n = read_proc_file(pid, "comm", -1, buf, sizeof buf);
  std::string_view comm(buf, n > 0 ? static_cast<size_t>(n) : 0);
  comm = comm.substr(0, comm.find_first_of("\r\n"));
  if (is_protected_name(comm)) return true;
  store(out, cap, first_word_base(comm));

  char cmd[191];
  n = read_proc_file(pid, "cmdline", -1, cmd, sizeof cmd);
  if (n <= 0) return false;
  for (ssize_t i = 0; i < n; ++i)
    if (cmd[i] == '\0') cmd[i] = ' ';
  std::string_view line(cmd, static_cast<size_t>(n));
  if (is_protected_name(line)) return true;
  std::string_view base = first_word_base(line);
  if (base.size() > 95) base = base.substr(0, 95);
  if (!base.empty()) store(out, cap, base);
  return false;
}

}  // namespace tidyd::process_table
