/*
 * Runs a numbered batch of items on up to four workers, each claiming the next index from one
 * shared atomic counter until the indexes run out or `stop` answers true.
 */
#include "dbopt/db_workers.h"

#include <algorithm>
#include <atomic>

#include "core/parallel_pool.h"

namespace tidyd::dbopt {

constexpr int kMaxWorkers = 4;

void for_each_item(int count, const std::function<void(int)>& item,
                   const std::function<bool()>& stop) {
  if (count <= 0) return;
  const int workers = parallel_pool_free() ? std::min(kMaxWorkers, count) : 1;
  std::atomic<int> next{0};
  parallel_for(workers, [&](int) {
    for (int i; !stop() && (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) item(i);
  });
}

}  // namespace tidyd::dbopt
