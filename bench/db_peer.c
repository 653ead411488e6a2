// The peer of the database benchmark: `sqlite3 DB 'VACUUM;'` on every database named on stdin,
// JOBS at a time. Prints the wall-clock milliseconds and the sum of the write_bytes of every
// sqlite3 process, read from /proc/PID/io once it has exited and before it is reaped.
//
// Usage: db_peer JOBS SQLITE3 < list-of-databases
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000ll + ts.tv_nsec;
}

static long long write_bytes(pid_t pid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/io", (int)pid);
  FILE* f = fopen(path, "r");
  long long v = -1;
  if (!f) return -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "write_bytes: %lld", &v) == 1) break;
  fclose(f);
  return v;
}

// Waits for one child, reads its figures while it is a zombie, then reaps it.
static int reap_one(long long* bytes) {
  siginfo_t info;
  memset(&info, 0, sizeof info);
  if (waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) != 0) return -1;
  long long b = write_bytes(info.si_pid);
  if (b > 0) *bytes += b;
  int status;
  waitpid(info.si_pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: db_peer JOBS SQLITE3 < list\n");
    return 2;
  }
  const int jobs = atoi(argv[1]);
  char line[4096];
  int running = 0, failed = 0;
  long long bytes = 0, t0 = now_ns();
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\n")] = 0;
    if (!*line) continue;
    if (running == jobs) {
      failed += reap_one(&bytes) != 0;
      --running;
    }
    pid_t pid = fork();
    if (pid == 0) {
      execl(argv[2], "sqlite3", line, "VACUUM;", (char*)NULL);
      _exit(127);
    }
    if (pid > 0) ++running;
  }
  while (running-- > 0) failed += reap_one(&bytes) != 0;
  printf("%.1f %lld\n", (now_ns() - t0) / 1e6, bytes);
  if (failed) fprintf(stderr, "db_peer: %d VACUUM runs failed\n", failed);
  return failed ? 1 : 0;
}
