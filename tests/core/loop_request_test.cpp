#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/loop_request.h"

namespace tidyd {

TEST(LoopRequests, PostsBeforeTheWakeMergeIntoOnePass) {
  loop_request_take();
  // Posted before the loop has its descriptor: kept, and woken for at once when it appears.
  post_loop_request(kReqSchedule);
  int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  loop_request_set_fd(fd);
  loop_request_kick_if_pending();
  post_loop_request(kReqSchedule);
  post_loop_request(kReqSchedule | kReqGlobalSettings);
  uint64_t count = 0;
  ASSERT_EQ(read(fd, &count, sizeof count), 8);
  EXPECT_EQ(count, 1u);  // three posts, one wake-up
  EXPECT_EQ(loop_request_take(), kReqSchedule | kReqGlobalSettings);
  EXPECT_EQ(read(fd, &count, sizeof count), -1);
  // After a pass, the next post wakes again.
  post_loop_request(kReqRules);
  ASSERT_EQ(read(fd, &count, sizeof count), 8);
  EXPECT_EQ(loop_request_take(), kReqRules);
  loop_request_set_fd(-1);
  close(fd);
}

}  // namespace tidyd
