// A daemon killed in the middle of a run with the bin on: after a restart every entry it moved
// can still be restored.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "storage/recycle_fixture.h"

namespace tidyd::test {
namespace {

constexpr int kPackages = 6;
constexpr int kPerPackage = 400;
constexpr int kPerBatch = 70;
constexpr int kKillAfter = 900;

std::string origin(int p, int i) {
  std::string dir = p == kPackages ? "/data/media/0/Download" : "/data/data/pkg" + std::to_string(p) + "/cache";
  return dir + "/f" + std::to_string(i);
}

// The child: runs batch after batch, one byte down the pipe per moved entry, and at the end
// holds a batch open until it is killed.
[[noreturn]] void run_child(const RecycleRoot& root, int progress) {
  int n = 0;
  for (int p = 0; p <= kPackages; ++p) {
    for (int i = 0; i < kPerPackage;) {
      RecycleBatch batch;
      if (!open_batch(batch)) _exit(2);
      for (int k = 0; k < kPerBatch && i < kPerPackage; ++k, ++i) {
        if (root.recycle(origin(p, i), DT_REG) && write(progress, "+", 1) == 1) ++n;
      }
      close_batch(batch);
    }
  }
  RecycleBatch last;
  open_batch(last);
  pause();
  _exit(0);
}

TEST(RecycleCrash, KilledRunLeavesEveryMovedEntryRestorable) {
  RecycleRoot root;
  for (int p = 0; p <= kPackages; ++p)
    for (int i = 0; i < kPerPackage; ++i) root.file(origin(p, i), origin(p, i));
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipefd[0]);
    run_child(root, pipefd[1]);
  }
  close(pipefd[1]);
  int moved = 0;
  char buf[64];
  while (moved < kKillAfter) {
    ssize_t r = read(pipefd[0], buf, sizeof buf);
    if (r <= 0) break;
    moved += static_cast<int>(r);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(pipefd[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GE(moved, kKillAfter);

  // The restart: the store opens afresh and takes in what the dead batches had moved.
  recycle_reset_for_test();
  std::string list = recycle_list_reply();
  ASSERT_EQ(list.rfind("OK\n", 0), 0u);
  EXPECT_TRUE(root.names(paths::kRecycleJournalDir).empty());
  std::vector<BinRow> rows = root.rows();
  EXPECT_EQ(root.names().size(), rows.size());  // every item has its row
  EXPECT_GE(rows.size(), static_cast<size_t>(kKillAfter));

  for (int p = 0; p < kPackages; ++p)
    EXPECT_EQ(recycle_restore_reply("pkg" + std::to_string(p)).rfind("OK ", 0), 0u);
  EXPECT_EQ(recycle_restore_reply("-").rfind("OK ", 0), 0u);
  int missing = 0;
  for (int p = 0; p <= kPackages; ++p)
    for (int i = 0; i < kPerPackage; ++i)
      if (read_file(root.host(origin(p, i))) != origin(p, i)) ++missing;
  EXPECT_EQ(missing, 0);
  EXPECT_TRUE(root.names().empty());
  EXPECT_TRUE(root.rows().empty());
}

}  // namespace
}  // namespace tidyd::test
