// A database's page figures and the two reclaim triggers computed from them.
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "dbopt/thresholds.h"

namespace tidyd::dbopt {

struct PageFigures {
  int64_t page_count = 0;
  int64_t freelist = 0;
  int64_t page_size = 0;
  int64_t auto_vacuum = 0;  // 0 none, 1 full, 2 incremental

  bool valid() const {
    return page_count >= 1 && freelist >= 0 && freelist < page_count && page_size >= 512 &&
           page_size <= 65536;
  }
  int64_t free_bytes() const { return freelist * page_size; }
  int64_t bytes() const { return page_count * page_size; }
};

enum class Figures { Read, NothingFree, Failed };

// Outside the mid-size window a freelist count of 0 answers NothingFree (figures left at 0)
// before the full figures are read. Failed when a query fails or the figures are invalid.
Figures read_page_figures(sqlite3* db, bool in_window, PageFigures& out);

bool full_vacuum_trigger(const PageFigures& f, const Thresholds& t);
bool incremental_trigger(const PageFigures& f, const Thresholds& t);

}  // namespace tidyd::dbopt
