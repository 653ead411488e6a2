// Lays out the two workloads of the deep-cleaning benchmark under DIR, deterministically:
//   deep_gen empty DIR  a phone-shaped shared storage of about 200,000 entries under
//                       DIR/data/media/0, an eighth of its files zero-length, with folders that
//                       hold nothing, nothing but empties, or empties and a link;
//   deep_gen apps DIR   about 200,000 entries of app data in DIR/data/data and shared storage,
//                       and the system's log folders: what the five deep-cleaning lists remove
//                       beside much more that they must leave.
// Prints the number of entries made.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static char B[4096];
static long n_entries;

static const char *at(const char *fmt, va_list ap) {
  static char buf[4096];
  int n = snprintf(buf, sizeof buf, "%s/", B);
  vsnprintf(buf + n, sizeof buf - n, fmt, ap);
  return buf;
}

static void mkd(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = at(fmt, ap);
  va_end(ap);
  if (mkdir(p, 0755) != 0 && errno != EEXIST) { perror(p); exit(1); }
  n_entries++;
}

// A file of `size` bytes (0: an empty file).
static void mkf(int size, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = at(fmt, ap);
  va_end(ap);
  int fd = open(p, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) { perror(p); exit(1); }
  if (size > 0 && write(fd, "xxxxxxxxxxxxxxxx", size > 16 ? 16 : size) < 0) exit(1);
  close(fd);
  n_entries++;
}

static void mkl(const char *target, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const char *p = at(fmt, ap);
  va_end(ap);
  if (symlink(target, p) != 0) { perror(p); exit(1); }
  n_entries++;
}

static void base(const char *dir, const char *sub) {
  const char *dirs[] = {"", "/data", "/data/media", "/data/media/0", "/data/media/0/Android",
                        "/data/media/0/Android/data", "/data/adb", "/data/adb/tidyd", "/data/data"};
  char p[4096];
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs; ++i) {
    snprintf(p, sizeof p, "%s%s", dir, dirs[i]);
    mkdir(p, 0755);
  }
  snprintf(B, sizeof B, "%s%s", dir, sub);
}

// Shared storage for `empty`: every eighth file is zero-length; some folders end up empty.
static void empty_tree(void) {
  for (int p = 0; p < 445; ++p) {
    mkd("Android/data/pkg%03d", p);
    mkd("Android/data/pkg%03d/cache", p);  // empty in two of three packages
    if (p % 3 == 0)
      for (int f = 0; f < 8; ++f) mkf(f % 8 ? 64 : 0, "Android/data/pkg%03d/cache/c%d", p, f);
    mkd("Android/data/pkg%03d/files", p);
    for (int s = 0; s < 8; ++s) {
      mkd("Android/data/pkg%03d/files/s%d", p, s);
      for (int t = 0; t < 4; ++t) {
        mkd("Android/data/pkg%03d/files/s%d/t%d", p, s, t);
        for (int f = 0; f < 10; ++f) mkf((f + s + t) % 8 ? 100 : 0, "Android/data/pkg%03d/files/s%d/t%d/%d.dat", p, s, t, f);
      }
      // A chain of folders holding nothing but an empty marker: all of it goes.
      mkd("Android/data/pkg%03d/files/s%d/e", p, s);
      mkd("Android/data/pkg%03d/files/s%d/e/f", p, s);
      mkd("Android/data/pkg%03d/files/s%d/e/f/g", p, s);
      mkf(0, "Android/data/pkg%03d/files/s%d/e/f/g/.nomedia", p, s);
    }
    if (p % 10 == 0) {  // a link keeps its folder, empties beside it go
      mkd("Android/data/pkg%03d/files/links", p);
      mkl("../s0", "Android/data/pkg%03d/files/links/s0", p);
      mkf(0, "Android/data/pkg%03d/files/links/empty", p);
    }
  }
  mkd("DCIM"), mkd("DCIM/Camera"), mkd("DCIM/.thumbnails");
  for (int f = 0; f < 6000; ++f) mkf(f % 8 ? 200 : 0, "DCIM/Camera/IMG_%05d.jpg", f);
  for (int f = 0; f < 2000; ++f) mkf(f % 2 ? 50 : 0, "DCIM/.thumbnails/%05d.jpg", f);
  mkd("Pictures");
  for (int a = 0; a < 100; ++a) {
    mkd("Pictures/album%02d", a);
    for (int f = 0; f < 40; ++f) mkf(f % 8 ? 100 : 0, "Pictures/album%02d/%d.jpg", a, f);
    if (a % 4 == 0) mkd("Pictures/album%02d/.empty", a);
  }
  mkd("Download");
  for (int f = 0; f < 3000; ++f) mkf(f % 8 ? 300 : 0, "Download/file%04d.pdf", f);
  mkd("Documents");
  for (int d = 0; d < 200; ++d) {
    mkd("Documents/d%03d", d);
    for (int f = 0; f < 20; ++f) mkf(d % 5 == 0 ? 0 : (f % 8 ? 10 : 0), "Documents/d%03d/%d.docx", d, f);
  }
  mkd("Music");
  for (int d = 0; d < 200; ++d) {
    mkd("Music/artist%03d", d);
    for (int f = 0; f < 12; ++f) mkf(f % 8 ? 400 : 0, "Music/artist%03d/%d.mp3", d, f);
  }
}

// One app's private data: its caches beside its databases, preferences and files.
static void app_private(const char *pkg, int files) {
  mkd("data/data/%s", pkg);
  const char *dirs[] = {"cache", "code_cache", "files", "databases", "shared_prefs", "app_webview",
                        "app_webview/Default", "app_webview/Default/Cache", "app_webview/Default/GPUCache",
                        "app_webview/Default/Local Storage"};
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs; ++i) mkd("data/data/%s/%s", pkg, dirs[i]);
  for (int f = 0; f < 30; ++f) mkf(100, "data/data/%s/cache/c%d", pkg, f);
  for (int f = 0; f < 10; ++f) mkf(100, "data/data/%s/code_cache/j%d", pkg, f);
  for (int f = 0; f < 20; ++f) mkf(100, "data/data/%s/app_webview/Default/Cache/w%d", pkg, f);
  mkf(100, "data/data/%s/app_webview/Default/GPUCache/index", pkg);
  mkf(100, "data/data/%s/app_webview/Default/Local Storage/leveldb", pkg);
  for (int f = 0; f < 6; ++f) mkf(100, "data/data/%s/databases/db%d.db", pkg, f);
  for (int f = 0; f < 4; ++f) mkf(100, "data/data/%s/shared_prefs/p%d.xml", pkg, f);
  for (int d = 0; d < files / 20; ++d) {
    mkd("data/data/%s/files/d%d", pkg, d);
    for (int f = 0; f < 20; ++f) mkf(100, "data/data/%s/files/d%d/%d.dat", pkg, d, f);
  }
}

static void app_shared(const char *pkg, int files) {
  const char *sd = "data/media/0/Android/data";
  mkd("%s/%s", sd, pkg), mkd("%s/%s/cache", sd, pkg), mkd("%s/%s/files", sd, pkg);
  for (int f = 0; f < 20; ++f) mkf(100, "%s/%s/cache/s%d", sd, pkg, f);
  for (int d = 0; d < files / 20; ++d) {
    mkd("%s/%s/files/d%d", sd, pkg, d);
    for (int f = 0; f < 20; ++f) mkf(100, "%s/%s/files/d%d/%d.dat", sd, pkg, d, f);
  }
}

static void wechat(void) {
  const char *mm = "data/media/0/Android/data/com.tencent.mm/MicroMsg";
  mkd("%s", mm), mkd("%s/xlog", mm), mkd("%s/Download", mm);
  for (int f = 0; f < 200; ++f) mkf(100, "%s/xlog/%d.xlog", mm, f);
  for (int f = 0; f < 100; ++f) mkf(100, "%s/Download/f%d.pdf", mm, f);
  for (int a = 0; a < 4; ++a) {
    mkd("%s/acct%d", mm, a), mkd("%s/acct%d/image2", mm, a), mkd("%s/acct%d/sns", mm, a);
    mkd("%s/acct%d/avatar", mm, a);
    for (int x = 0; x < 16; ++x) {
      mkd("%s/acct%d/image2/%x", mm, a, x);
      for (int y = 0; y < 16; ++y) {
        mkd("%s/acct%d/image2/%x/%x", mm, a, x, y);
        for (int f = 0; f < 6; ++f) mkf(100, "%s/acct%d/image2/%x/%x/%d.jpg", mm, a, x, y, f);
        if (y == 0) mkf(100, "%s/acct%d/image2/%x/%x/half.temp", mm, a, x, y);
      }
    }
    for (int f = 0; f < 500; ++f) mkf(100, "%s/acct%d/sns/%d", mm, a, f);
    for (int f = 0; f < 300; ++f) mkf(100, "%s/acct%d/avatar/%d", mm, a, f);
  }
}

static void qq(void) {
  const char *q = "data/media/0/Android/data/com.tencent.mobileqq/Tencent/MobileQQ";
  mkd("data/media/0/Android/data/com.tencent.mobileqq/Tencent"), mkd("%s", q);
  const char *dirs[] = {"chatpic", "chatpic/chatimg", "chatpic/chatthumb", "head", "head/_hd", "log",
                        "shortvideo", "shortvideo/thumbs", "diskcache"};
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs; ++i) mkd("%s/%s", q, dirs[i]);
  for (int d = 0; d < 40; ++d) {
    mkd("%s/chatpic/chatimg/%02d", q, d);
    for (int f = 0; f < 50; ++f) mkf(100, "%s/chatpic/chatimg/%02d/%d.jpg", q, d, f);
  }
  for (int f = 0; f < 1500; ++f) mkf(100, "%s/chatpic/chatthumb/%d", q, f);
  for (int f = 0; f < 800; ++f) mkf(100, "%s/head/_hd/%d.png", q, f);
  for (int f = 0; f < 300; ++f) mkf(100, "%s/log/%d.log", q, f);
  for (int f = 0; f < 300; ++f) mkf(100, "%s/shortvideo/thumbs/%d", q, f);
  for (int f = 0; f < 500; ++f) mkf(100, "%s/diskcache/%d", q, f);
}

static void system_logs(void) {
  const char *dirs[] = {"data/tombstones", "data/anr", "data/system", "data/system/dropbox", "data/misc",
                        "data/misc/logd", "data/system/users", "data/system/users/0"};
  for (size_t i = 0; i < sizeof dirs / sizeof *dirs; ++i) mkd("%s", dirs[i]);
  for (int f = 0; f < 30; ++f) mkf(100, "data/tombstones/tombstone_%02d", f);
  for (int f = 0; f < 50; ++f) mkf(100, "data/anr/trace_%02d", f);
  for (int f = 0; f < 2000; ++f) mkf(100, "data/system/dropbox/event%04d.txt", f);
  for (int f = 0; f < 20; ++f) mkf(100, "data/misc/logd/logcat.%d", f);
  for (int f = 0; f < 200; ++f) mkf(100, "data/system/users/0/setting%d.xml", f);
}

static void apps_tree(void) {
  const char *named[] = {"com.tencent.mm", "com.tencent.mobileqq", "com.tencent.tim",
                         "com.ss.android.ugc.aweme", "com.smile.gifmaker", "com.kuaishou.nebula",
                         "tv.danmaku.bili", "com.zhiliaoapp.musically"};
  char pkg[64];
  for (size_t i = 0; i < sizeof named / sizeof *named; ++i) app_private(named[i], 2000), app_shared(named[i], 2000);
  for (int p = 0; p < 270; ++p) {
    snprintf(pkg, sizeof pkg, "com.example.app%03d", p);
    app_private(pkg, 280);
    app_shared(pkg, 140);
  }
  wechat();
  qq();
  system_logs();
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: deep_gen empty|apps DIR\n");
    return 2;
  }
  if (!strcmp(argv[1], "empty")) {
    base(argv[2], "/data/media/0");
    empty_tree();
  } else {
    base(argv[2], "");
    apps_tree();
  }
  printf("%ld\n", n_entries);
  return 0;
}
