// The generic loop: dispatch to owners, stale events after a removal, deadlines, the wake.
#include "core/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "core/fd.h"
#include "core/fileio.h"

namespace tidyd {
namespace {

struct Pipe {
  Fd read, write;
  Pipe() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) == 0) read.reset(p[0]), write.reset(p[1]);
  }
};

// On its first event it drops the other descriptor and puts a fresh, silent one under the same
// number: the other's event of the same batch belongs to a descriptor that no longer exists.
struct Recorder final : EventLoop::Owner {
  EventLoop* loop = nullptr;
  int fds[2] = {-1, -1};
  std::vector<int> seen;
  Pipe silent;
  void on_ready(int fd, uint32_t) override {
    seen.push_back(fd);
    if (seen.size() > 1) return;
    int other = fd == fds[0] ? fds[1] : fds[0];
    loop->remove(other);
    ASSERT_EQ(dup3(silent.read.get(), other, O_CLOEXEC), other);  // the number is reused at once
    ASSERT_TRUE(loop->add(other, EPOLLIN, *this));
  }
};

TEST(EventLoop, EventsOfADescriptorRemovedInTheSameBatchAreDropped) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Pipe a, b;
  Recorder r;
  r.loop = &loop;
  r.fds[0] = a.read.get();
  r.fds[1] = b.read.get();
  ASSERT_TRUE(loop.add(a.read.get(), EPOLLIN, r));
  ASSERT_TRUE(loop.add(b.read.get(), EPOLLIN, r));
  ASSERT_EQ(write(a.write.get(), "x", 1), 1);
  ASSERT_EQ(write(b.write.get(), "x", 1), 1);
  ASSERT_TRUE(loop.run_once(1000));
  EXPECT_EQ(r.seen.size(), 1u) << "the reused number got the old descriptor's event";
}

struct Timer final : EventLoop::Owner {
  long long deadline = 0;
  int fired = 0;
  void on_ready(int, uint32_t) override {}
  long long next_deadline_ns() override { return deadline; }
  void on_deadline(long long now) override {
    if (deadline != 0 && deadline <= now) deadline = 0, ++fired;
  }
};

TEST(EventLoop, APassedDeadlineEndsTheWaitAndReachesItsOwner) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  Timer t;
  loop.watch_deadlines(t);
  t.deadline = mono_ns() + 2000000;  // 2 ms; the wait below has no limit of its own
  ASSERT_TRUE(loop.run_once(-1));
  while (t.fired == 0) ASSERT_TRUE(loop.run_once(-1));
  EXPECT_EQ(t.fired, 1);
  EXPECT_EQ(t.deadline, 0);
}

TEST(EventLoop, WakeDescriptorRunsTheHandlerOnTheLoop) {
  EventLoop loop;
  ASSERT_TRUE(loop.open());
  ASSERT_GE(loop.wake_fd(), 0);
  int woken = 0;
  loop.on_wake([&] { ++woken; });
  uint64_t one = 1;
  ASSERT_EQ(write(loop.wake_fd(), &one, sizeof one), 8);
  ASSERT_TRUE(loop.run_once(1000));
  EXPECT_EQ(woken, 1);
  ASSERT_TRUE(loop.run_once(0));
  EXPECT_EQ(woken, 1) << "the count was drained";
}

}  // namespace
}  // namespace tidyd
