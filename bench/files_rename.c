// The floor of a classification run: one renameat2(RENAME_NOREPLACE) per file of SRC into DST,
// names read with readdir, nothing else. Prints its milliseconds.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  long long t0 = now_ms();
  int dst = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* src = opendir(argv[1]);
  if (dst < 0 || !src) return 1;
  struct dirent* e;
  while ((e = readdir(src)) != NULL) {
    if (e->d_name[0] == '.' || e->d_type != DT_REG) continue;
    if (renameat2(dirfd(src), e->d_name, dst, e->d_name, RENAME_NOREPLACE) != 0) return 1;
  }
  printf("%lld\n", now_ms() - t0);
  return 0;
}
