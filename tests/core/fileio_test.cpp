// The atomic writer: the new bytes are on disk before the name moves to them.
#include "core/fileio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/data_root.h"

namespace tidyd {
namespace {

// What the writer asked of the system, in order; the content of the file fsync was given.
std::vector<std::string> g_calls;
bool g_fail_fsync = false;

int recording_fsync(int fd) {
  char buf[64] = {};
  ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  g_calls.push_back("fsync " + std::string(buf, n > 0 ? static_cast<size_t>(n) : 0));
  if (g_fail_fsync) {
    errno = EIO;
    return -1;
  }
  return ::fsync(fd);
}

int recording_rename(const char* from, const char* to) {
  g_calls.push_back("rename");
  return ::rename(from, to);
}

constexpr AtomicWriteCalls kRecording{recording_fsync, recording_rename};

TEST(AtomicWrite, SyncsTheNewBytesBeforeTheRenameAndKeepsTheOldFileWhenItCannot) {
  test::DataRoot root;
  root.write(paths::kMainSettings, "old\n");
  fileio_set_calls_for_test(&kRecording);
  g_calls.clear();
  EXPECT_TRUE(write_file_atomic(paths::kMainSettings, "new\n"));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"fsync new\n", "rename"}));
  EXPECT_EQ(root.read(paths::kMainSettings), "new\n");

  g_calls.clear();
  g_fail_fsync = true;
  EXPECT_FALSE(write_file_atomic(paths::kMainSettings, "lost\n"));
  g_fail_fsync = false;
  fileio_set_calls_for_test(nullptr);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"fsync lost\n"})) << "no rename after a failed sync";
  EXPECT_EQ(root.read(paths::kMainSettings), "new\n");
  EXPECT_NE(test::sh("ls -A '" + root.host(paths::kDataDir) + "' | grep -q '[.]tidyd-'"), 0) << "no temporary file left";
}

}  // namespace
}  // namespace tidyd
