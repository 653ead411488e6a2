#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "core/parallel_pool.h"
#include "storage/clean_fixture.h"
#include "storage/guilei_move.h"
#include "storage/guilei_rules.h"
#include "storage/guilei_task.h"

namespace tidyd {
namespace {

using test::CleanRoot;

uint32_t classify(std::string_view text) { return classify_files(parse_classify_rules(text)); }

TEST(ClassifyRules, LinesAreReadLikeTheCompanionAppWritesThem) {
  struct Case {
    std::string text;
    size_t rules;
    std::vector<std::string> first_sources;
    std::string first_target;
    bool complex;
  } cases[] = {
      {"/sdcard/Download+*.jpg&*.png+/sdcard/Pictures/Saved", 1, {"0/Download"}, "0/Pictures/Saved", true},
      // No patterns: every file; "&" lists drop empty items; aliases meet one spelling.
      {"/storage/emulated/0/A & &/sdcard/B++/data/media/0/T", 1, {"0/A", "0/B"}, "0/T", false},
      // A byte-order mark, CRLF line ends and Markdown headings.
      {"\xEF\xBB\xBF# 规则\r\n\r\n  /sdcard/A+*+/sdcard/T \r\n", 1, {"0/A"}, "0/T", false},
      // The target itself or a folder inside it as the only source drops the rule.
      {"/sdcard/T+*+/sdcard/T\n/sdcard/t/sub+*+/sdcard/T", 0, {}, "", false},
      // Two fields: no target. One field: no rule.
      {"/sdcard/A+*\n/sdcard/A", 0, {}, "", false},
      // Targets outside shared storage, protected, or climbing out; sources outside storage.
      {"/sdcard/A+*+/data/data/x\n/sdcard/A+*+/sdcard\n/sdcard/A+*+/sdcard/../../data\n"
       "/sdcard/A+*+/\n/data/data/com.x+*+/sdcard/T\n/sdcard/A+*+relative",
       0, {}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rules = parse_classify_rules(c.text);
    ASSERT_EQ(rules.size(), c.rules);
    if (c.rules == 0) continue;
    EXPECT_EQ(rules[0].sources, c.first_sources);
    EXPECT_EQ(rules[0].target, c.first_target);
    EXPECT_EQ(rules[0].complex, c.complex);
  }
}

TEST(ClassifyMoves, CollisionNamesNeverReplaceAFile) {
  EXPECT_EQ(collision_name("a.jpg", 0), "a.jpg");
  EXPECT_EQ(collision_name("a.jpg", 2), "a_2.jpg");
  EXPECT_EQ(collision_name("a.b.jpg", 1), "a.b_1.jpg");
  EXPECT_EQ(collision_name("README", 1), "README_1");
  CleanRoot root;
  root.lay_out({"~/S/a.jpg", "~/S/README", "~/T/a.jpg", "~/T/a_1.jpg", "~/T/README"});
  test::write_file(root.host("/data/media/0/S/a.jpg"), "new");
  EXPECT_EQ(classify("/sdcard/S++/sdcard/T"), 2u);
  EXPECT_EQ(test::read_file(root.host("/data/media/0/T/a_2.jpg")), "new");
  EXPECT_EQ(test::read_file(root.host("/data/media/0/T/a.jpg")), "x");
  EXPECT_TRUE(root.has("~/T/README_1"));
  EXPECT_FALSE(root.has("~/S/a.jpg"));
}

TEST(ClassifyMoves, WhatIsTakenFromASource) {
  struct Case {
    std::string rule;
    std::vector<std::string> moved;  // device paths relative to storage, as they end up
    std::vector<std::string> kept;
  } cases[] = {
      // A bare "*" takes only the files lying directly in the source.
      {"/sdcard/S+*+/sdcard/T", {"~/T/a.jpg", "~/T/b.txt"}, {"~/S/sub/x.jpg", "~/S/.hidden", "~/S/dir/", "~/S/link.jpg"}},
      // A pattern walks the source deep, and matches without regard to case.
      {"/sdcard/S+*.JPG+/sdcard/T", {"~/T/a.jpg", "~/T/x.jpg"}, {"~/S/b.txt", "~/S/.hidden", "~/S/link.jpg", "~/S/.d/y.jpg"}},
      // A target inside the source: what is already there stays.
      {"/sdcard/S+*.jpg+/sdcard/S/sub", {"~/S/sub/a.jpg"}, {"~/S/sub/x.jpg", "~/S/b.txt"}},
      // Wildcard sources expand to the folders they match (hidden ones only when named so).
      {"/sdcard/S*+*.jpg+/sdcard/T", {"~/T/a.jpg", "~/T/x.jpg", "~/T/z.jpg"}, {"~/S/.d/y.jpg"}},
      {"/sdcard/S/*+*.jpg+/sdcard/T", {"~/T/x.jpg"}, {"~/S/.d/y.jpg", "~/S/a.jpg"}},
      {"/sdcard/S/.*+*.jpg+/sdcard/T", {"~/T/y.jpg"}, {"~/S/a.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    CleanRoot root;
    root.lay_out({"~/S/a.jpg", "~/S/b.txt", "~/S/sub/x.jpg", "~/S/.hidden", "~/S/.d/y.jpg", "~/S/dir/",
                  "~/S/link.jpg -> /data/media/0/S/a.jpg", "~/S2/z.jpg"});
    EXPECT_EQ(classify(c.rule), c.moved.size());
    for (const auto& m : c.moved) EXPECT_TRUE(root.has(m)) << m;
    for (const auto& k : c.kept) EXPECT_TRUE(root.has(k)) << k;
  }
}

TEST(ClassifyMoves, FirstMatchingRuleTakesTheFileAndTargetsAreMade) {
  CleanRoot root;
  root.lay_out({"~/D/a.jpg", "~/D/b.mp4", "~/D/c.pdf"});
  EXPECT_EQ(classify("/sdcard/D+*.jpg&*.mp4+/sdcard/Media/new\n/sdcard/D+*+/sdcard/Other"), 3u);
  EXPECT_TRUE(root.has("~/Media/new/a.jpg"));
  EXPECT_TRUE(root.has("~/Media/new/b.mp4"));
  EXPECT_TRUE(root.has("~/Other/c.pdf"));
}

// A link inside storage that leads out is never followed, as source or as target.
TEST(ClassifyMoves, LinksOutOfStorageLeadNowhere) {
  CleanRoot root;
  root.lay_out({"/data/data/app/secret.jpg", "~/Out -> /data/data/app", "~/S/a.jpg"});
  EXPECT_EQ(classify("/sdcard/Out+*.jpg+/sdcard/T\n/sdcard/S+*+/sdcard/Out/in"), 0u);
  EXPECT_TRUE(root.has("/data/data/app/secret.jpg"));
  EXPECT_TRUE(root.has("~/S/a.jpg"));
  EXPECT_FALSE(root.has("/data/data/app/in"));
}

struct CopyPath {
  CopyPath() { set_move_copy_always_for_test(true); }
  ~CopyPath() {
    set_move_copy_always_for_test(false);
    set_move_copy_fault_for_test(-1);
  }
};

TEST(ClassifyMoves, ACopyAcrossFileSystemsKeepsContentModeAndTime) {
  CleanRoot root;
  CopyPath copy;
  root.lay_out({"~/S/a.jpg", "~/T/a.jpg"});
  std::string src = root.host("/data/media/0/S/a.jpg");
  std::string body(200000, 'q');
  test::write_file(src, body);
  chmod(src.c_str(), 0640);
  timespec t[2] = {{1000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, src.c_str(), t, 0);
  EXPECT_EQ(classify("/sdcard/S++/sdcard/T"), 1u);
  std::string dst = root.host("/data/media/0/T/a_1.jpg");
  EXPECT_EQ(test::read_file(dst), body);
  struct stat st;
  ASSERT_EQ(stat(dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_FALSE(root.has("~/S/a.jpg"));
  EXPECT_EQ(root.entries("/data/media/0/T").size(), 2u);  // no temporary left
}

TEST(ClassifyMoves, ACopyFailingMidwayLeavesTheSourceAndNoPartialTarget) {
  CleanRoot root;
  CopyPath copy;
  set_move_copy_fault_for_test(70000);
  root.lay_out({"~/S/a.jpg", "~/T/"});
  std::string body(200000, 'q');
  test::write_file(root.host("/data/media/0/S/a.jpg"), body);
  EXPECT_EQ(classify("/sdcard/S++/sdcard/T"), 0u);
  EXPECT_EQ(test::read_file(root.host("/data/media/0/S/a.jpg")), body);
  EXPECT_TRUE(root.entries("/data/media/0/T").empty());
}

// Three sources moved at once into one target, each with the same thirty names: the parallel
// moves race for every name, and every file still arrives under a name of its own.
TEST(ClassifyMoves, ParallelMovesIntoOneTargetKeepEveryFile) {
  CleanRoot root;
  std::multiset<std::string> sent;
  for (const char* src : {"S1", "S2", "S3"}) {
    for (int i = 0; i < 30; ++i) {
      std::string body = std::string(src) + "-" + std::to_string(i);
      root.lay_out({"~/" + std::string(src) + "/f" + std::to_string(i) + ".jpg"});
      test::write_file(root.host("/data/media/0/" + std::string(src) + "/f" + std::to_string(i) + ".jpg"), body);
      sent.insert(body);
    }
  }
  set_processor_count_for_test(8);
  EXPECT_EQ(classify("/sdcard/S1&/sdcard/S2&/sdcard/S3++/sdcard/T"), 90u);
  set_processor_count_for_test(0);
  std::multiset<std::string> got;
  for (const std::string& e : root.entries("/data/media/0/T")) got.insert(test::read_file(root.host(e)));
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(root.has("~/T/f7_2.jpg"));
}

// A real second file system: a small tmpfs over the target, in a mount namespace of the test's
// own child. A file that fits is copied and its source removed; one that does not fit stays
// whole where it was and leaves nothing behind in the target.
TEST(ClassifyMoves, AcrossARealMountCopiesOrLeavesTheSourceWhole) {
  if (!test::is_root()) GTEST_SKIP() << "needs root to mount a private tmpfs";
  CleanRoot root;
  root.lay_out({"~/S/fits.jpg", "~/Big/huge.jpg", "~/T/"});
  std::string body(300000, 'f');
  test::write_file(root.host("/data/media/0/S/fits.jpg"), body);
  test::write_file(root.host("/data/media/0/Big/huge.jpg"), std::string(3 << 20, 'h'));
  std::string target = root.host("/data/media/0/T");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    set_processor_count_for_test(1);  // the pool's threads are not in this child
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") != 0)
      _exit(3);
    bool ok = classify("/sdcard/S++/sdcard/T") == 1 && test::read_file(target + "/fits.jpg") == body &&
              classify("/sdcard/Big++/sdcard/T") == 0 && root.entries("/data/media/0/T").size() == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot mount a private tmpfs here";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(root.has("~/S/fits.jpg"));
  EXPECT_EQ(test::read_file(root.host("/data/media/0/Big/huge.jpg")).size(), size_t{3} << 20);
}

}  // namespace
}  // namespace tidyd
