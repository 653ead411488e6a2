// Where the bin keeps an item: the store of its origin's encryption domain, so that the move in
// and the restore are renames, or the data directory's store for every other origin. On a phone
// with file-based encryption a rename between domains fails (EXDEV); a copy would need twice the
// space and lose what a copy cannot carry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/fd.h"

namespace tidyd::recycle {

// Device path of the store that takes entries of `origin` (kRecycleDir when no domain store fits).
std::string store_for(std::string_view origin);

// Opens the store `dir` (a path store_for gave), creating it when its domain folder exists; the
// data directory's store is created with its parents. Invalid when it cannot be had.
Fd open_store(std::string_view dir);

// The directory holding item `id` of `origin`: its domain store, else the data directory's store
// (where an item goes when its domain store could not be had). Invalid when neither holds it.
Fd locate_item(std::string_view id, std::string_view origin);

// Deletes item `id` wherever it lies. True when it is gone.
bool delete_item(std::string_view id, std::string_view origin);

// Device paths of every store that exists now (for the in-use measure and the refusals).
std::vector<std::string> existing_stores();

// True when `path` (canonical, without the root view) is a domain store, lies inside one, or
// holds one: such a path is never recycled nor removed by a cleaning run.
bool touches_domain_store(std::string_view path);

}  // namespace tidyd::recycle
