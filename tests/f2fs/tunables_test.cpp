// The tunable table: snapshot, aggressive values with their fallbacks, and the way back.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <set>

#include "core/fd.h"
#include "f2fs/f2fs_fixture.h"
#include "f2fs/f2fs_tunables.h"

namespace tidyd::test {
namespace {

constexpr const char* kNode = "/sys/fs/f2fs/dm-5";

TEST(F2fsTunables, TheSimulatedNodeHasEveryTunableOfTheTable) {
  // The set drops duplicates, so equal sizes prove that no name stands in the table twice.
  std::set<std::string_view> names(kTunableNames.begin(), kTunableNames.end());
  EXPECT_EQ(names.size(), kTunableCount);
  SimDevice dev({"--f2fs"});
  EXPECT_EQ(tunable_texts(dev.host(kNode)).size(), kTunableCount);
}

TEST(F2fsTunables, AppliesAggressiveValuesAndRestoresTheSnapshot) {
  SimDevice dev({"--f2fs"});
  RecordingKernel k;  // shows the modes by name, as current kernels do
  const std::string host = dev.host(kNode);
  const auto before = tunable_texts(host);
  // The table takes a directory handle together with the device path of the node; passing -1 as
  // the handle leaves it the path alone.
  Fd fd(open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TunableTable t;
  t.snapshot(fd.get(), std::string(kNode) + "/");
  t.apply_aggressive(fd.get(), std::string(kNode) + "/");
  const std::pair<const char*, const char*> expected[] = {
      {"gc_urgent", "GC_URGENT_HIGH\n"},        {"gc_urgent_sleep_time", "0"}, {"ipu_policy", "0x1F"},
      {"ckpt_thread_ioprio", "rt,0"}, {"max_small_discards", "4294967295"}, {"migration_granularity", "512"},
      {"ram_thresh", "64"},      {"iostat_period_ms", "1000"},  {"sec_fua_mode", "NONE"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(read_file(host + "/" + name), value) << name;
  // Counts the tunables whose text differs from before; at() throws for a name that was not there
  // at the start.
  int changed = 0;
  for (const auto& [name, text] : tunable_texts(host)) changed += text != before.at(name);
  EXPECT_GE(changed, 60);

  // Without the handle the full paths serve; the names went back as the numbers they stand for.
  EXPECT_EQ(t.restore(-1, std::string(kNode) + "/"), std::vector<std::string>{});
  EXPECT_EQ(tunable_texts(host), before);
}

TEST(F2fsTunables, ModesShownByNameAndBusyWritesStillGoBack) {
  // A node with just these four tunables, two of them showing names where the simulated node's
  // snapshot may hold numbers.
  BareRoot root;
  root.node(kNode, {{"gc_urgent", "GC_URGENT_MID\n"}, {"gc_segment_mode", "GC_IDLE_GREEDY\n"}, {"cp_interval", "60\n"},
                    {"gc_idle", "0\n"}});
  RecordingKernel k;
  const std::string dir = std::string(kNode) + "/";
  TunableTable t;
  t.snapshot(-1, dir);
  t.apply_aggressive(-1, dir);
  EXPECT_EQ(read_file(root.host(dir + "gc_urgent")), "GC_URGENT_HIGH\n");
  // The first writes of the old value fail as busy, so the restore has to try again for gc_urgent
  // to get back to GC_URGENT_MID.
  k.busy("gc_urgent", 3);  // the kernel still winding its urgent collection down
  // Refuses exactly the text that the restore writes, so the aggressive value stays and the
  // failure has to be reported.
  k.refuse("gc_idle", "0\n");
  // Every value is read back: the one the kernel kept refusing is named.
  EXPECT_EQ(t.restore(-1, dir), std::vector<std::string>{"gc_idle"});
  EXPECT_EQ(read_file(root.host(dir + "gc_urgent")), "GC_URGENT_MID\n");
  EXPECT_EQ(read_file(root.host(dir + "gc_segment_mode")), "GC_IDLE_GREEDY\n");
  EXPECT_EQ(read_file(root.host(dir + "cp_interval")), "60\n");

  // The persisted form brings the same values back.
  TunableTable again;
  // A fresh table filled from the text alone stands for a later process that has only the saved
  // snapshot.
  ASSERT_TRUE(again.load(t.serialize()));
  // Changes the values once more, since the first restore left the second nothing to undo. The
  // refusal of gc_idle still holds, so it is named again.
  t.apply_aggressive(-1, dir);
  EXPECT_EQ(again.restore(-1, dir), std::vector<std::string>{"gc_idle"});
  EXPECT_EQ(read_file(root.host(dir + "gc_urgent")), "GC_URGENT_MID\n");
  // The header lines without a single tunable are no snapshot, and load has to say so.
  EXPECT_FALSE(again.load("node=/sys/fs/f2fs/dm-5/\nmount=rw\n"));
}

TEST(F2fsTunables, RefusedValuesGetTheirFallbackAndMissingOnesAreLeftAlone) {
  BareRoot root;
  root.node(kNode, {{"gc_urgent", "0\n"}, {"gc_mode", "0\n"}, {"gc_booster", "0\n"},
                    {"migration_granularity", "1\n"}, {"ram_thresh", "10\n"}, {"cp_interval", "60\n"}});
  RecordingKernel k;
  // Refusing 1 leads to the fallback 4, as the expected values below show.
  k.refuse("gc_urgent", "1");
  k.refuse("gc_booster", "1");  // no fallback: stays
  // The list is tried from the top: 512 and 256 are refused, so 128 is what sticks.
  for (const char* v : {"512", "256"}) k.refuse("migration_granularity", v);
  // With each value of its list refused, ram_thresh must keep its old 10.
  for (const char* v : {"64", "32", "16", "8", "4"}) k.refuse("ram_thresh", v);
  const std::string dir = std::string(kNode) + "/";
  Fd fd(open(root.host(kNode).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  TunableTable t;
  t.snapshot(fd.get(), dir);
  EXPECT_TRUE(t.present("gc_urgent"));
  EXPECT_FALSE(t.present("ipu_policy"));
  t.apply_aggressive(fd.get(), dir);

  const std::pair<const char*, const char*> expected[] = {
      {"gc_urgent", "4"}, {"gc_mode", "1"}, {"gc_booster", "0\n"},
      {"migration_granularity", "128"}, {"ram_thresh", "10\n"}, {"cp_interval", "600"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(read_file(root.host(kNode) + "/" + name), value) << name;
  // The record holds refused attempts too, so this set shows that nothing was even tried on a
  // tunable the node does not have.
  std::set<std::string> written;
  for (const auto& w : k.writes()) written.insert(w.first);
  EXPECT_EQ(written, (std::set<std::string>{"gc_urgent", "gc_mode", "gc_booster", "migration_granularity",
                                            "ram_thresh", "cp_interval"}));
  EXPECT_FALSE(exists(root.host(kNode) + "/ipu_policy"));

  // Restore: gc_urgent before anything else, every present tunable back.
  const size_t mark = k.writes().size();
  // The mark separates the restore's writes from those of the aggressive pass, so the first entry
  // after it is the restore's first write.
  t.restore(fd.get(), dir);
  auto all = k.writes();
  ASSERT_GT(all.size(), mark);
  EXPECT_EQ(all[mark], (std::pair<std::string, std::string>{"gc_urgent", "0\n"}));
  EXPECT_EQ(read_file(root.host(kNode) + "/migration_granularity"), "1\n");
  EXPECT_EQ(read_file(root.host(kNode) + "/cp_interval"), "60\n");
}

TEST(F2fsTunables, ATunableGoneSinceTheSnapshotGetsNoFallback) {
  BareRoot root;
  root.node(kNode, {{"gc_urgent", "0\n"}, {"migration_granularity", "1\n"}});
  const std::string dir = std::string(kNode) + "/";
  TunableTable t;
  t.snapshot(-1, dir);
  // Removed after the snapshot, so the table still takes both for present and finds out only when
  // it writes.
  unlink(root.host(dir + "gc_urgent").c_str());
  unlink(root.host(dir + "migration_granularity").c_str());
  RecordingKernel k;
  t.apply_aggressive(-1, dir);
  // One attempt each (by full path, there being no handle): no fallback, no further list value.
  EXPECT_EQ(k.writes(), (std::vector<std::pair<std::string, std::string>>{{"gc_urgent", "1"},
                                                                         {"migration_granularity", "512"}}));
}

// An empty table has no old values to give back, so restoring it must leave the node's file
// unwritten.
TEST(F2fsTunables, NoSnapshotNoRestore) {
  BareRoot root;
  root.node(kNode, {{"gc_urgent", "1\n"}});
  RecordingKernel k;
  TunableTable t;
  t.restore(-1, std::string(kNode) + "/");
  EXPECT_TRUE(k.writes().empty());
}

}  // namespace
}  // namespace tidyd::test
