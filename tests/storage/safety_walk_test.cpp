// Attacks on the walk and the removal: links planted in the tree or swapped in while a walk
// runs, special files matched by a rule, trees too deep for recursion, directories that cannot
// be read, and mount views of the storage.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "storage/remove.h"
#include "storage/rule_engine.h"
#include "storage/rule_files.h"
#include "storage/clean_fixture.h"
#include "storage/private_mounts.h"

namespace tidyd {
namespace {

using test::CleanRoot;

uint32_t clean(const std::vector<std::string>& rules) {
  PatternList forced;
  PatternList ordinary{{}, &rules};
  ExclusionSet none;
  return run_rules(forced, ordinary, none);
}

Fd open_dir(const std::string& host_path) {
  return Fd(open(host_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Outside the storage: what every planted link points at. None of it may ever go.
void lay_out_outside(const CleanRoot& root) {
  root.lay_out({"/outside/a.tmp", "/outside/sub/a.tmp", "/outside/cache/c"});
}
void expect_outside_intact(const CleanRoot& root, const std::string& what) {
  for (const char* p : {"/outside/a.tmp", "/outside/sub/a.tmp", "/outside/cache/c"})
    EXPECT_TRUE(root.has(p)) << what << ": " << p;
}

// A link in the middle of a literal or wildcard path is not entered; a link as the matched
// entry goes itself, never what it points at; a hard link's other name keeps the content.
TEST(SafetyWalk, LinksGoThemselvesAndAreNeverEntered) {
  struct Case {
    std::string rule;
    unsigned count;
    std::vector<const char*> gone;
  } cases[] = {
      {"/sdcard/t/mid/a.tmp", 0, {}},
      {"/sdcard/t/mid/sub", 0, {}},
      {"/sdcard/t/*/a.tmp", 0, {}},
      {"/sdcard/t/m?d/*", 0, {}},
      {"/sdcard/t/mid", 1, {"~/t/mid"}},
      {"/sdcard/t/m*", 1, {"~/t/mid"}},
      {"/sdcard/t/cache", 1, {"~/t/cache"}},  // a link where a cache folder is expected
      {"/sdcard/t/file.tmp", 1, {"~/t/file.tmp"}},
      {"/sdcard/t/*.tmp", 2, {"~/t/file.tmp", "~/t/hard.tmp"}},
  };
  for (const Case& c : cases) {
    CleanRoot root;
    lay_out_outside(root);
    root.lay_out({"~/t/mid -> " + root.host("/outside"), "~/t/cache -> " + root.host("/outside/cache"),
                  "~/t/file.tmp -> " + root.host("/outside/a.tmp")});
    ASSERT_EQ(link(root.host("/outside/sub/a.tmp").c_str(), root.host("/data/media/0/t/hard.tmp").c_str()), 0);
    EXPECT_EQ(clean({c.rule}), c.count) << c.rule;
    for (const char* g : c.gone) EXPECT_FALSE(root.has(g)) << c.rule << ": " << g;
    expect_outside_intact(root, c.rule);
    EXPECT_EQ(test::read_file(root.host("/outside/sub/a.tmp")), "x");
  }
}

// What a listing said may be stale by the time of the removal: a directory may have become a
// link. Every removal step takes the link and leaves its target.
TEST(SafetyWalk, StaleDirectoryTypeRemovesOnlyTheLink) {
  CleanRoot root;
  lay_out_outside(root);
  std::string target = root.host("/outside");
  root.lay_out({"~/s/l1 -> " + target, "~/s/l2 -> " + target, "~/s/l3 -> " + target, "~/s/l4 -> " + target});
  Fd dir = open_dir(root.host("/data/media/0/s"));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(remove_entry(dir.get(), "l1", "/data/media/0/s/l1", DT_DIR));
  EXPECT_TRUE(remove_file(dir.get(), "l2", DT_UNKNOWN));
  EXPECT_TRUE(remove_file(dir.get(), "l3", DT_DIR));
  EXPECT_TRUE(remove_tree(dir.get(), "l4"));
  EXPECT_TRUE(root.entries("/data/media/0/s").empty());
  expect_outside_intact(root, "stale types");
}

// A directory of the walk is swapped, again and again, with a link to the outside while rules
// go through it by name and by listing. Whatever the timing, the outside stays.
TEST(SafetyWalk, DirectorySwappedForALinkDuringWalks) {
  CleanRoot root;
  lay_out_outside(root);
  root.lay_out({"~/race/d/", "~/race/l -> " + root.host("/outside")});
  std::string race = root.host("/data/media/0/race");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    Fd dir = open_dir(race);
    while (!stop.load()) renameat2(dir.get(), "d", dir.get(), "l", RENAME_EXCHANGE);
  });
  Fd real = open_dir(race + "/d");  // the directory itself, under whichever name it has now
  ASSERT_TRUE(real);
  for (int i = 0; i < 300; ++i) {
    close(openat(real.get(), "a.tmp", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    mkdirat(real.get(), "sub", 0755);
    clean({"/sdcard/race/d/a.tmp", "/sdcard/race/d/sub", "/sdcard/race/*/a.tmp", "/sdcard/race/?/sub/*"});
  }
  stop = true;
  swapper.join();
  expect_outside_intact(root, "swapped");
}

// Special files matched by a rule are unlinked without being opened (a FIFO would block);
// where a rule expects a directory they are not entered.
TEST(SafetyWalk, FifosAndDeviceNodesAreUnlinkedNeverOpened) {
  CleanRoot root;
  root.lay_out({"~/j/"});
  std::string j = root.host("/data/media/0/j");
  ASSERT_EQ(mkfifo((j + "/p.tmp").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((j + "/q").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((j + "/r.tmp").c_str(), 0644), 0);
  bool nodes = test::is_root() && mknod((j + "/n.tmp").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  EXPECT_EQ(clean({"/sdcard/j/q/x", "/sdcard/j/*/x", "/sdcard/j/q/*"}), 0u);
  EXPECT_EQ(clean({"/sdcard/j/*.tmp", "/sdcard/j/q"}), nodes ? 4u : 3u);
  EXPECT_TRUE(root.entries("/data/media/0/j").empty());

  // A rules file that is a FIFO or a link reads as empty, without waiting for a writer.
  ASSERT_EQ(mkfifo(root.host("/data/adb/tidyd/rules.txt").c_str(), 0644), 0);
  test::write_file(root.host("/outside-rules"), "/sdcard/x\n");
  ASSERT_EQ(symlink(root.host("/outside-rules").c_str(), root.host("/data/adb/tidyd/exclude.txt").c_str()), 0);
  reload_rule_files();
  EXPECT_TRUE(current_rule_files()->rules.empty());
  EXPECT_TRUE(current_rule_files()->exclusions.empty());
}

// Lays `levels` nested directories "d" below `host_dir`/top, with a file at the bottom.
void lay_deep(const std::string& host_dir, int levels) {
  test::make_dirs(host_dir + "/top");
  int fd = open((host_dir + "/top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    mkdirat(fd, "d", 0755);
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  ASSERT_GE(fd, 0);
  close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  close(fd);
}

// Runs `fn` in a child process and returns its exit status.
template <class Fn>
int in_child(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
}

// Trees far deeper than any stack could recurse go whole, by the removal primitive and by a
// rule, and far deeper than the descriptors a process may hold: the removal keeps few open.
TEST(SafetyWalk, TenThousandLevelsGoWithoutRecursion) {
  CleanRoot root;
  std::string base = root.host("/data/media/0");
  lay_deep(base, 10000);
  int rc = in_child([&] {
    struct rlimit few = {256, 256};
    Fd dir = open_dir(base);
    if (setrlimit(RLIMIT_NOFILE, &few) != 0 || !dir) return 2;
    return remove_tree(dir.get(), "top") ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(root.has("~/top"));
  lay_deep(base, 10000);
  EXPECT_EQ(clean({"/sdcard/top"}), 1u);
  EXPECT_FALSE(root.has("~/top"));
}

// A directory that cannot be read stops neither the removal of its siblings nor the walk; the
// removal reports the failure and leaves that directory with what it holds. One deep down costs
// a single pass over the levels above it, not a retry of every level for every level below.
TEST(SafetyWalk, UnreadableDirectoriesAreLeftAndTheRestGoes) {
  CleanRoot root;
  std::string chain = "~/u/tree/deep";
  for (int i = 0; i < 60; ++i) chain += "/d";
  root.lay_out({"~/u/tree/a/f", "~/u/tree/locked/inner/g", "~/u/tree/z/h", "~/u/tree/b.txt", chain + "/x",
                chain + "/locked/g"});
  std::string u = root.host("/data/media/0/u");
  std::string deep_locked = root.host("/data/media/0" + chain.substr(1) + "/locked");
  if (getuid() == 0) test::sh("chown -R 65534:65534 '" + u + "'");
  ASSERT_EQ(chmod((u + "/tree/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(deep_locked.c_str(), 0), 0);
  int rc = in_child([&] {  // as the nobody user: root reads every directory
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
    Fd dir = open_dir(u);
    if (!dir) return 2;
    return remove_tree(dir.get(), "tree") ? 1 : 0;
  });
  chmod((u + "/tree/locked").c_str(), 0755);
  chmod(deep_locked.c_str(), 0755);
  EXPECT_EQ(rc, 0);  // ran, and reported the failure
  std::set<std::string> left = {"/data/media/0/u/tree", "/data/media/0/u/tree/locked",
                                "/data/media/0/u/tree/locked/inner", "/data/media/0/u/tree/locked/inner/g"};
  std::string p = "/data/media/0/u/tree/deep";
  left.insert(p);
  for (int i = 0; i < 60; ++i) left.insert(p += "/d");
  left.insert(p + "/locked");
  left.insert(p + "/locked/g");
  EXPECT_EQ(root.entries("/data/media/0/u"), left);
}

// Mounts of the test's own inside its directory, detached when it ends whatever happened.
struct Mounts {
  std::vector<std::string> targets;
  bool add(const char* source, const std::string& target, const char* type, unsigned long flags) {
    if (mount(source, target.c_str(), type, flags, type ? "size=1m" : nullptr) != 0) return false;
    targets.push_back(target);
    return true;
  }
  ~Mounts() {
    for (auto it = targets.rbegin(); it != targets.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }
};

// A mount view of the storage (here a real bind mount) is not walked: its files are the
// storage's own and are cleaned, and counted, once through the canonical path.
TEST(SafetyWalk, MountViewsOfTheStorageAreNotEntered) {
  REQUIRE_PRIVATE_MOUNTS();
  CleanRoot root;
  root.lay_out({"~/Download/a.tmp", "~/Music/b.tmp", "/mnt/user/0/emulated/0/", "/storage/self/primary/"});
  Mounts m;
  for (const char* v : {"/mnt/user/0/emulated/0", "/storage/self/primary"})
    ASSERT_TRUE(m.add(root.host("/data/media/0").c_str(), root.host(v), nullptr, MS_BIND)) << v;
  uint32_t through_views = clean({"/mnt/*/0/emulated/0/Download/a.tmp", "/mnt/user/*/emulated/*/Music/*.tmp",
                                  "/storage/*/primary/Download/*.tmp", "/storage/s*/*/Music/b.tmp"});
  uint32_t canonical = clean({"/sdcard/*/*.tmp"});
  EXPECT_EQ(through_views, 0u);
  EXPECT_EQ(canonical, 2u);
  EXPECT_FALSE(root.has("~/Download/a.tmp"));
}

// A file system mounted inside a matched folder (a bind of other data, a volume) is not emptied
// with the folder, and a matched folder that is itself a mount point is not emptied either.
TEST(SafetyWalk, RemovalStaysOnTheFolderOwnMount) {
  REQUIRE_PRIVATE_MOUNTS();
  CleanRoot root;
  root.lay_out({"/outside/a.tmp", "/outside/sub/a.tmp", "/outside/cache/c", "/vol/v.txt", "~/junk/cache/f",
                "~/junk/cache/bind/", "~/junk/cache/deep/tmpfs/", "~/junk/mnt/", "~/junk/other/g"});
  std::string junk = root.host("/data/media/0/junk");
  Mounts m;
  ASSERT_TRUE(m.add(root.host("/outside").c_str(), junk + "/cache/bind", nullptr, MS_BIND));
  ASSERT_TRUE(m.add(root.host("/vol").c_str(), junk + "/mnt", nullptr, MS_BIND));
  ASSERT_TRUE(m.add("tmpfs", junk + "/cache/deep/tmpfs", "tmpfs", 0));
  test::write_file(junk + "/cache/deep/tmpfs/t.txt", "x");
  clean({"/sdcard/junk/cache", "/sdcard/junk/mnt", "/sdcard/junk/other"});
  EXPECT_TRUE(test::exists(junk + "/cache/deep/tmpfs/t.txt"));
  expect_outside_intact(root, "bind mount");
  EXPECT_TRUE(root.has("/vol/v.txt"));
  EXPECT_FALSE(root.has("~/junk/cache/f"));
  EXPECT_FALSE(root.has("~/junk/other"));
}

// A tree deeper than the removal keeps descriptors for is reopened upwards through "..": when the
// tree was moved meanwhile, ".." is another folder, which must not be emptied in its place.
std::string g_moved_from, g_moved_to;
void move_tree_once(size_t depth) {
  if (depth != 1 || g_moved_from.empty()) return;
  rename(g_moved_from.c_str(), g_moved_to.c_str());
  g_moved_from.clear();
}

TEST(SafetyWalk, TreeRemovalStopsWhenATreeMovedUnderIt) {
  CleanRoot root;
  std::string top = root.host("/data/media/0/junk");
  std::string chain = top;
  for (int i = 0; i < 80; ++i) chain += "/d";
  test::make_dirs(chain);
  test::write_file(chain + "/f", "f");
  root.lay_out({"/elsewhere/precious.txt"});
  g_moved_from = top + "/d/d";
  g_moved_to = root.host("/elsewhere/d");
  set_tree_frame_closed_hook_for_test(move_tree_once);
  Fd media = open_dir(root.host("/data/media/0"));
  EXPECT_FALSE(remove_tree(media.get(), "junk"));
  set_tree_frame_closed_hook_for_test(nullptr);
  EXPECT_TRUE(g_moved_from.empty());  // the move happened
  EXPECT_TRUE(root.has("/elsewhere/precious.txt"));
}

// Whatever a compiled tree holds, the walk itself leaves the storage roots, the top directories
// and the daemon's own directory in place (here trees built past the compile-time screen).
TEST(SafetyWalk, WalkRefusesProtectedPathsWhateverTheTreeSays) {
  CleanRoot root;
  root.lay_out({"~/DCIM/keep.jpg", "/data/adb/tidyd/settings.conf", "/data/data/com.a/f"});
  for (const char* p : {"/data", "/data/media", "/data/media/0", "/data/data", "/data/adb/tidyd",
                        "/proc/1/root/data/media/0"}) {
    std::vector<CompiledPattern> pats = {{p, 2}};
    PatternTree tree(pats);
    ExclusionSet none;
    EXPECT_EQ(walk_tree(tree, none, "/"), 0u) << p;
  }
  EXPECT_TRUE(root.has("~/DCIM/keep.jpg"));
  EXPECT_TRUE(root.has("/data/adb/tidyd/settings.conf"));
  EXPECT_TRUE(root.has("/data/data/com.a/f"));
}

}  // namespace
}  // namespace tidyd
