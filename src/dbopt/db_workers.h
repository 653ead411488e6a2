// How the database task spreads its work: at most 4 workers on the process-wide pool, or the
// calling thread alone while another parallel job holds the pool.
#pragma once

#include <functional>

namespace tidyd::dbopt {

// Calls item(i) for every i in [0, count) until `stop()` answers true; items are claimed one at
// a time, so a slow database does not hold up the others.
void for_each_item(int count, const std::function<void(int)>& item,
                   const std::function<bool()>& stop);

}  // namespace tidyd::dbopt
