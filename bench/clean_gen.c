// Lays out the junk-cleaning workload: a phone-shaped shared-storage tree under DIR/data/media/0,
// about a tenth of it junk, plus the rules (100 that match the junk, 4,300 that match nothing
// under the same directories) and the list of junk entries the single-threaded remover takes.
// Deterministic: the same DIR content every time.
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Builds the tree from the top down and writes the lists in the same pass: mkd and mkf create and
// count entries, and junk_top records a junk folder once, with its content implied, or a junk file
// by itself. main has to fill S and open the three output streams before the layout functions run,
// because they work through these globals. A folder or file that mkd or mkf can't make ends the
// program, so the totals printed at the end describe a complete tree.
static char S[4096];
static long n_entries, n_dirs, n_junk, n_junk_files;
static FILE *junk_list, *r100, *r4400;

static void mkd(const char *p, int junk) {
  // A folder that exists is accepted and still counted, so a second run over the same DIR prints
  // the same totals.
  if (mkdir(p, 0755) != 0 && errno != EEXIST) { perror(p); exit(1); }
  n_entries++, n_dirs++;
  if (junk) n_junk++;
}

static void mkf(const char *p, int junk) {
  int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) { perror(p); exit(1); }
  if (write(fd, "x", 1) != 1) exit(1);
  close(fd);
  n_entries++;
  if (junk) n_junk++, n_junk_files++;
}

// Path under the storage root.
static const char *at(const char *fmt, ...) {
  // One static buffer serves every call, so a returned path holds only until the next call.
  // Callers here hand it straight to mkd or mkf; paths for junk_top are built in a separate
  // buffer.
  static char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  int n = snprintf(buf, sizeof buf, "%s/", S);
  vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  va_end(ap);
  return buf;
}

static void junk_top(const char *rel) { fprintf(junk_list, "%s/%s\n", S, rel); }

// A rule that matches junk goes to both rules files; one that matches nothing only to the long one.
static void emit(int matching, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The text is formatted once and kept, because a matching rule is written twice and a va_list
  // can't be walked a second time without a copy.
  char buf[1024];
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (matching) fprintf(r100, "%s\n", buf);
  fprintf(r4400, "%s\n", buf);
}
#define rule(...) emit(1, __VA_ARGS__)
#define nomatch(...) emit(0, __VA_ARGS__)

enum { kPkgs = 400, kCachePkgs = 60, kLogPkgs = 20, kAccounts = 10, kLogApps = 20 };

static void app_folder(int p) {
  char rel[512];
  mkd(at("Android/data/pkg%03d", p), 0);
  // The first 60 packages have a cache that is junk as a whole: 1 + 5 + 250 = 256 entries behind a
  // single list line. The other 340 get five cache files that no rule covers and that must
  // survive.
  int cj = p < kCachePkgs;
  mkd(at("Android/data/pkg%03d/cache", p), cj);
  if (cj) {
    snprintf(rel, sizeof rel, "Android/data/pkg%03d/cache", p);
    junk_top(rel);
    for (int d = 0; d < 5; ++d) {
      mkd(at("Android/data/pkg%03d/cache/c%d", p, d), 1);
      for (int f = 0; f < 50; ++f) mkf(at("Android/data/pkg%03d/cache/c%d/%d.bin", p, d, f), 1);
    }
  } else {
    for (int f = 0; f < 5; ++f) mkf(at("Android/data/pkg%03d/cache/%d.bin", p, f), 0);
  }
  mkd(at("Android/data/pkg%03d/files", p), 0);
  for (int f = 0; f < 5; ++f) mkf(at("Android/data/pkg%03d/files/keep%d.dat", p, f), 0);
  // These files sit beside kept ones, so each gets its own list line. One wildcard rule covers
  // them in every package, 3 x 400 = 1,200 files.
  for (int f = 0; f < 3; ++f) {
    mkf(at("Android/data/pkg%03d/files/j%d.tmp", p, f), 1);
    snprintf(rel, sizeof rel, "Android/data/pkg%03d/files/j%d.tmp", p, f);
    junk_top(rel);
  }
  if (p < kLogPkgs) {
    mkd(at("Android/data/pkg%03d/files/log", p), 1);
    snprintf(rel, sizeof rel, "Android/data/pkg%03d/files/log", p);
    junk_top(rel);
    for (int f = 0; f < 40; ++f) mkf(at("Android/data/pkg%03d/files/log/%d.log", p, f), 1);
  }
  // Kept bulk: 8 x (1 + 4 x 11) = 360 entries per package, 144,000 over 400 packages, which is
  // most of the tree.
  for (int s = 0; s < 8; ++s) {
    mkd(at("Android/data/pkg%03d/files/s%02d", p, s), 0);
    for (int t = 0; t < 4; ++t) {
      mkd(at("Android/data/pkg%03d/files/s%02d/t%02d", p, s, t), 0);
      for (int f = 0; f < 10; ++f) mkf(at("Android/data/pkg%03d/files/s%02d/t%02d/%d.dat", p, s, t, f), 0);
    }
  }
  // A chain down to the twelfth level below the storage root.
  const char *chain[] = {"u", "u/v", "u/v/w", "u/v/w/x", "u/v/w/x/y"};
  // Shorter prefixes come first in the array because mkdir creates only the last component of a
  // path.
  for (int k = 0; k < 5; ++k) mkd(at("Android/data/pkg%03d/files/s00/t00/%s", p, chain[k]), 0);
  mkf(at("Android/data/pkg%03d/files/s00/t00/u/v/w/x/y/deep.dat", p), 0);
}

static void media(void) {
  mkd(at("DCIM"), 0), mkd(at("DCIM/Camera"), 0);
  for (int f = 0; f < 4000; ++f) mkf(at("DCIM/Camera/IMG_%05d.jpg", f), 0);
  mkd(at("Pictures"), 0), mkd(at("Pictures/Screenshots"), 0);
  for (int f = 0; f < 2000; ++f) mkf(at("Pictures/Screenshots/S_%05d.png", f), 0);
  for (int a = 0; a < 50; ++a) {
    mkd(at("Pictures/album%02d", a), 0);
    for (int f = 0; f < 40; ++f) mkf(at("Pictures/album%02d/%d.jpg", a, f), 0);
  }
  mkd(at("Download"), 0);
  for (int f = 0; f < 1500; ++f) mkf(at("Download/file%04d.pdf", f), 0);
  mkd(at("Documents"), 0);
  for (int d = 0; d < 50; ++d) {
    mkd(at("Documents/d%02d", d), 0);
    for (int f = 0; f < 20; ++f) mkf(at("Documents/d%02d/%d.docx", d, f), 0);
  }
  mkd(at("Music"), 0);
  for (int d = 0; d < 100; ++d) {
    mkd(at("Music/artist%02d", d), 0);
    for (int f = 0; f < 10; ++f) mkf(at("Music/artist%02d/%d.mp3", d, f), 0);
  }
}

static void tencent(void) {
  char rel[512];
  mkd(at("tencent"), 0), mkd(at("tencent/MicroMsg"), 0);
  for (int a = 0; a < kAccounts; ++a) {
    mkd(at("tencent/MicroMsg/acct%d", a), 0);
    mkd(at("tencent/MicroMsg/acct%d/image2", a), 0);
    for (int x = 0; x < 16; ++x) {
      mkd(at("tencent/MicroMsg/acct%d/image2/%x", a, x), 0);
      // Two levels of hex digits give 256 folders of 8 images, so each account holds 2,048 files
      // to keep next to its 100 junk logs.
      for (int y = 0; y < 16; ++y) {
        mkd(at("tencent/MicroMsg/acct%d/image2/%x/%x", a, x, y), 0);
        for (int f = 0; f < 8; ++f) mkf(at("tencent/MicroMsg/acct%d/image2/%x/%x/%d.jpg", a, x, y, f), 0);
      }
    }
    mkd(at("tencent/MicroMsg/acct%d/xlog", a), 1);
    snprintf(rel, sizeof rel, "tencent/MicroMsg/acct%d/xlog", a);
    junk_top(rel);
    for (int f = 0; f < 100; ++f) mkf(at("tencent/MicroMsg/acct%d/xlog/%d.xlog", a, f), 1);
  }
  mkd(at("logs"), 0);
  for (int a = 0; a < kLogApps; ++a) {
    mkd(at("logs/app%02d", a), 0);
    // The README written after this loop is not junk, so the folder has to stay and its 30 logs
    // are listed one by one.
    for (int f = 0; f < 30; ++f) {
      mkf(at("logs/app%02d/%d.log", a, f), 1);
      snprintf(rel, sizeof rel, "logs/app%02d/%d.log", a, f);
      junk_top(rel);
    }
    mkf(at("logs/app%02d/README", a), 0);
  }
}

static void rules(void) {
  // The matching rules add up to 60 + 20 + 3 + 17 = 100.
  for (int p = 0; p < kCachePkgs; ++p) rule("/sdcard/Android/data/pkg%03d/cache", p);
  for (int p = 0; p < kLogPkgs; ++p) rule("/sdcard/Android/data/pkg%03d/files/log", p);
  rule("/sdcard/Android/data/*/files/*.tmp");
  rule("/sdcard/tencent/MicroMsg/*/xlog");
  rule("/sdcard/logs/*/*.log");
  // These overlap the wildcard rule for logs just before them, so they bring the count to 100
  // without making more files junk.
  for (int a = 0; a < 17; ++a) rule("/sdcard/logs/app%02d/*.log", a);
  int n = 0;
  // 400 packages x 5 rules reach the limit of 2,000 exactly. The names differ from the real cache
  // folder only by their suffix.
  for (int p = 0; p < kPkgs && n < 2000; ++p)
    for (int k = 0; k < 5; ++k, ++n) nomatch("/sdcard/Android/data/pkg%03d/cache_%d", p, k);
  for (int k = 0; k < 1000; ++k) nomatch("/sdcard/Android/data/com.absent%04d/cache", k);
  // The parent folders exist, since k % 8 stays within s00 to s07, so only the last component
  // fails to match. The trailing k keeps the rules distinct.
  for (int k = 0; k < 1000; ++k) nomatch("/sdcard/Android/data/pkg%03d/files/s%02d/nomatch%d", k % kPkgs, k % 8, k);
  for (int k = 0; k < 250; ++k) nomatch("/sdcard/tencent/MicroMsg/acct%d/nomatch%d", k % kAccounts, k);
  for (int k = 0; k < 50; ++k) nomatch("/sdcard/Android/data/*/files/nomatch*.x%d", k);
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: clean_gen DIR OUTDIR\n");
    return 2;
  }
  char p[4096];
  // Parents stand before their children. These folders are made with plain mkdir and so stay out
  // of the printed counts.
  const char *dirs[] = {"", "/data", "/data/media", "/data/media/0", "/data/media/0/Android",
                        "/data/media/0/Android/data", "/data/adb", "/data/adb/tidyd"};
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs; ++i) {
    snprintf(p, sizeof p, "%s%s", argv[1], dirs[i]);
    mkdir(p, 0755);
  }
  snprintf(S, sizeof S, "%s/data/media/0", argv[1]);
  snprintf(p, sizeof p, "%s/junk.list", argv[2]);
  junk_list = fopen(p, "w");
  snprintf(p, sizeof p, "%s/rules100.txt", argv[2]);
  r100 = fopen(p, "w");
  snprintf(p, sizeof p, "%s/rules4400.txt", argv[2]);
  r4400 = fopen(p, "w");
  // OUTDIR is not created here; it has to exist or the lists can't be opened.
  if (!junk_list || !r100 || !r4400) return 1;
  for (int k = 0; k < kPkgs; ++k) app_folder(k);
  media();
  tencent();
  rules();
  fclose(junk_list), fclose(r100), fclose(r4400);
  // With the present constants this prints entries=205200 dirs=22500 junk=18990 junk_files=18600.
  printf("entries=%ld dirs=%ld junk=%ld junk_files=%ld\n", n_entries, n_dirs, n_junk, n_junk_files);
  return 0;
}
