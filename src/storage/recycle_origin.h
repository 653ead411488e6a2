// What the recycle bin reads from an origin path: its package and whether it may be recycled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/fd.h"

namespace tidyd::recycle {

// Trailing "/" removed (a lone "/" stays).
std::string_view normalise_origin(std::string_view origin);

// Where the package lies inside the origin; offset -1 when the origin belongs to no package.
struct PackageSpan {
  int32_t offset = -1;
  int32_t length = 0;
  std::string_view in(std::string_view origin) const {
    return offset < 0 ? std::string_view() : origin.substr(offset, length);
  }
};

// The package of data/data/P, data/user[_de]/N/P, data/media/N/Android/{data,obb}/P and
// storage/emulated/N/Android/{data,obb}/P, read after the storage aliases are mapped.
PackageSpan origin_package(std::string_view origin);

// Both readings of an origin, from one mapping of its aliases.
struct OriginInfo {
  bool refused = false;
  PackageSpan pkg;
};
OriginInfo read_origin(std::string_view origin);

// True for an origin that must never be recycled: the bin, the daemon's own directory, the
// directories holding either of them, and any path with a "." or ".." component.
bool origin_refused(std::string_view origin);

// The origin's parent, opened without following links, with missing folders recreated like their
// nearest existing ancestor (owner, group, mode); its last component in `name`. Invalid for an
// unusable origin or one the bin refuses.
Fd open_origin_parent(std::string_view origin, std::string& name);

}  // namespace tidyd::recycle
