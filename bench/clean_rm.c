// The single-threaded baseline: removes exactly the entries of a junk list (files, and folders
// with their content) with openat, getdents64 and unlinkat, and prints the milliseconds it took.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// Replays a junk list in order: main loads the whole list before the clock starts, then deletes
// files directly and folders through remove_tree. Entries that are already gone or can't be
// removed are passed over and not counted. The count of removed files and folders goes to stderr,
// so stdout carries only the time.
static long removed;

static void remove_tree(int parent, const char *name) {
  // O_NOFOLLOW makes the open fail on a symbolic link, so the walk can't leave the listed folder
  // through one.
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  char buf[32768];
  long n;
  while ((n = getdents64(fd, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n;) {
      struct dirent64 *d = (struct dirent64 *)(buf + off);
      off += d->d_reclen;
      if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..")) continue;
      if (d->d_type == DT_DIR) remove_tree(fd, d->d_name);
      else if (unlinkat(fd, d->d_name, 0) == 0) removed++;
    }
  }
  close(fd);
  // The folder goes last, since AT_REMOVEDIR accepts only an empty one.
  if (unlinkat(parent, name, AT_REMOVEDIR) == 0) removed++;
}

int main(int argc, char **argv) {
  if (argc != 2) return 2;
  FILE *in = fopen(argv[1], "r");
  if (!in) return 1;
  size_t cap = 1 << 16, len = 0;
  char **paths = malloc(cap * sizeof *paths);
  char line[4096];
  while (fgets(line, sizeof line, in)) {
    line[strcspn(line, "\n")] = 0;
    if (len == cap) paths = realloc(paths, (cap *= 2) * sizeof *paths);
    paths[len++] = strdup(line);
  }
  fclose(in);
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  char dir[4096] = "";
  int dfd = -1;
  for (size_t i = 0; i < len; ++i) {
    char *slash = strrchr(paths[i], '/');
    *slash = 0;
    // Neighbouring entries with the same parent share one descriptor: 30 logs of one folder cost
    // one openat. A parent that failed to open is remembered too, so its other entries are skipped
    // without a new attempt.
    if (strcmp(dir, paths[i]) != 0) {
      if (dfd >= 0) close(dfd);
      dfd = openat(AT_FDCWD, paths[i], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      snprintf(dir, sizeof dir, "%s", paths[i]);
    }
    const char *name = slash + 1;
    struct stat st;
    if (dfd < 0 || fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) remove_tree(dfd, name);
    else if (unlinkat(dfd, name, 0) == 0) removed++;
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  fprintf(stderr, "removed=%ld\n", removed);
  printf("%.1f\n", (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6);
  return 0;
}
