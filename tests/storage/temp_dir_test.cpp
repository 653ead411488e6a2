// The tests' temporary directories go whole, even when a test left a file it made immutable.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <optional>

#include "core/fd.h"
#include "support/test_support.h"

namespace tidyd::test {
namespace {

bool set_flags(const std::string& path, int add) {
  Fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags |= add;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(TempDir, GoesWholeDespiteImmutableAndAppendOnlyFiles) {
  if (!is_root()) GTEST_SKIP() << "needs root to set immutable flags";
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    make_dirs(dir / "a/b");
    write_file(dir / "a/b/locked", "x");
    write_file(dir / "a/log", "y");
    if (!set_flags(dir / "a/b/locked", FS_IMMUTABLE_FL) || !set_flags(dir / "a/log", FS_APPEND_FL) ||
        !set_flags(dir / "a/b", FS_IMMUTABLE_FL))
      GTEST_SKIP() << "the file system of /tmp has no immutable flags";
  }
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace tidyd::test
