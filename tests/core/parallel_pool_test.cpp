#include "core/parallel_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tidyd {
namespace {

// Counts how often each share ran and on which threads.
struct Tally {
  explicit Tally(int n) : runs(static_cast<size_t>(n)) {}
  void hit(int share) {
    runs[static_cast<size_t>(share)].fetch_add(1);
    std::lock_guard<std::mutex> g(mu);
    threads.insert(std::this_thread::get_id());
  }
  bool each_once() const {
    for (const auto& r : runs)
      if (r.load() != 1) return false;
    return true;
  }
  std::vector<std::atomic<int>> runs;
  std::mutex mu;
  std::set<std::thread::id> threads;
};

class ParallelPool : public ::testing::Test {
 protected:
  void TearDown() override {
    set_thread_start_limit_for_test(-1);
    EXPECT_TRUE(parallel_pool_free());
  }
};

// First in the file, so that the pool has not yet started all its workers.
TEST_F(ParallelPool, SharesRunOnTheCallerWhenNoThreadCanStart) {
  const auto caller = std::this_thread::get_id();
  // A busy pool and no thread to start: the inner loop runs on its own caller, in order.
  std::vector<int> order;
  std::thread::id inner_caller;
  parallel_for(2, [&](int o) {
    if (o != 0) return;
    inner_caller = std::this_thread::get_id();
    set_thread_start_limit_for_test(0);
    parallel_for(5, [&](int s) {
      EXPECT_EQ(std::this_thread::get_id(), inner_caller);
      order.push_back(s);
    });
  });
  EXPECT_EQ(inner_caller, caller);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));

  // A free pool that wants more workers than it may start runs the rest on the caller.
  Tally t(255);
  parallel_for(255, [&](int s) { t.hit(s); });
  EXPECT_TRUE(t.each_once());
}

TEST_F(ParallelPool, RunsEveryShareExactlyOnceWithShareZeroOnTheCaller) {
  for (int shares : {0, 1, 2, 7, 32, 256, 1000}) {
    Tally t(shares);
    std::atomic<bool> zero_on_caller{false};
    const auto caller = std::this_thread::get_id();
    parallel_for(shares, [&](int s) {
      if (s == 0) zero_on_caller = std::this_thread::get_id() == caller;
      t.hit(s);
    });
    EXPECT_TRUE(t.each_once()) << shares << " shares";
    if (shares > 0) {
      EXPECT_TRUE(zero_on_caller) << shares << " shares";
    }
    EXPECT_LE(t.threads.size(), 256u);
  }
}

TEST_F(ParallelPool, SharesOfOneLoopRunAtTheSameTime) {
  // Every share waits for all others: this finishes only if the shares truly run side by side.
  constexpr int kShares = 8;
  std::atomic<int> arrived{0};
  parallel_for(kShares, [&](int) {
    arrived.fetch_add(1);
    while (arrived.load() < kShares) std::this_thread::yield();
  });
  EXPECT_EQ(arrived.load(), kShares);
}

TEST_F(ParallelPool, NestedLoopFindsThePoolBusyAndStillRunsEveryShare) {
  constexpr int kOuter = 4, kInner = 8;
  Tally inner(kOuter * kInner);
  std::atomic<int> busy_seen{0};
  parallel_for(kOuter, [&](int o) {
    if (!parallel_pool_free()) busy_seen.fetch_add(1);
    parallel_for(kInner, [&](int i) {
      // A third level, as a walk inside a split inside a split would do.
      parallel_for(2, [](int) {});
      inner.hit(o * kInner + i);
    });
  });
  EXPECT_EQ(busy_seen.load(), kOuter);
  EXPECT_TRUE(inner.each_once());
}

TEST_F(ParallelPool, LoopsFromManyThreadsShareThePoolSafely) {
  constexpr int kThreads = 6, kLoops = 20, kShares = 16;
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kThreads; ++c)
    callers.emplace_back([&] {
      for (int l = 0; l < kLoops; ++l) {
        std::vector<int> local(kShares, 0);  // plain writes: the join must publish them
        parallel_for(kShares, [&](int s) { local[static_cast<size_t>(s)] = s + 1; });
        long sum = 0;
        for (int v : local) sum += v;
        total.fetch_add(sum);
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(total.load(), long{kThreads} * kLoops * (kShares * (kShares + 1) / 2));
}

TEST_F(ParallelPool, ThrowingShareDoesNotStopTheOthersAndIsRethrownOnTheCaller) {
  for (bool nested : {false, true}) {
    Tally t(16);
    auto loop = [&] {
      parallel_for(16, [&](int s) {
        t.hit(s);
        if (s == 3 || s == 11) throw std::runtime_error("share failed");
      });
    };
    if (nested) {
      std::atomic<int> caught{0};
      parallel_for(2, [&](int o) {
        if (o != 0) return;
        try {
          loop();
        } catch (const std::runtime_error&) {
          caught.fetch_add(1);
        }
      });
      EXPECT_EQ(caught.load(), 1);
    } else {
      EXPECT_THROW(loop(), std::runtime_error);
    }
    EXPECT_TRUE(t.each_once()) << (nested ? "temporary threads" : "pool");
  }
  // The pool is usable afterwards.
  Tally after(4);
  parallel_for(4, [&](int s) { after.hit(s); });
  EXPECT_TRUE(after.each_once());
}

TEST_F(ParallelPool, ProcessorCountSeam) {
  const int real = processor_count();
  EXPECT_GE(real, 1);
  set_processor_count_for_test(3);
  EXPECT_EQ(processor_count(), 3);
  set_processor_count_for_test(0);
  EXPECT_EQ(processor_count(), real);
}

}  // namespace
}  // namespace tidyd
