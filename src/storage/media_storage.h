// Paths that come from files the user or an app wrote (classification rules, the media delete
// list) and must stay inside shared storage: screened by text, then opened one component at a
// time without following links, so that no link inside storage leads a move or a removal out.
#pragma once

#include <string>
#include <string_view>

#include "core/fd.h"

namespace tidyd {

// The path below the storage base ("0/Download/a.jpg") of a path in any of storage's spellings,
// or "" when it lies outside shared storage, names a user's root or the base itself, holds "."
// or ".." components, or is refused by the safety screen. `allow_user_root` admits "N" alone.
std::string storage_relative(std::string_view path, bool allow_user_root = false);

// Opens a directory given relative to the storage base, each component with O_NOFOLLOW.
// With `create`, missing components are made (mode 0755). Invalid Fd on failure.
Fd open_storage_dir(std::string_view relative, bool create = false);

// The device path shown for a path relative to the base (its canonical spelling).
std::string storage_device_path(std::string_view relative);

}  // namespace tidyd
