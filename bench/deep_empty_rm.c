// The single-threaded baseline of the empty-files benchmark: one depth-first walk with openat,
// getdents64, fstatat and unlinkat that removes zero-length regular files and then the folders
// left empty, never the root, never through a link. Prints the milliseconds it took.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Returns 1 when the directory is empty afterwards.
static int clean(int fd, int depth) {
  if (depth > 50) return 0;
  char buf[32768];
  int empty = 1;
  long n;
  while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n;) {
      struct dirent64 *d = (struct dirent64 *)(buf + off);
      off += d->d_reclen;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
      struct stat st;
      if (d->d_type == DT_DIR) {
        int sub = openat(fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int gone = sub >= 0 && clean(sub, depth + 1);
        if (sub >= 0) close(sub);
        if (!gone || unlinkat(fd, d->d_name, AT_REMOVEDIR) != 0) empty = 0;
      } else if (d->d_type != DT_REG || fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                 st.st_size != 0 || unlinkat(fd, d->d_name, 0) != 0) {
        empty = 0;
      }
    }
  }
  return empty && n == 0;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  int fd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 1;
  clean(fd, 0);
  close(fd);
  clock_gettime(CLOCK_MONOTONIC, &b);
  printf("%.1f\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  return 0;
}
