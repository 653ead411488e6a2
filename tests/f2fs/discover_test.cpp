// Which node the data partition's device gets, how /data is found, and how counts read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "core/fd.h"
#include "core/paths.h"
#include "f2fs/data_partition.h"
#include "f2fs/f2fs_device.h"
#include "f2fs/f2fs_fixture.h"

namespace tidyd::test {
namespace {

using Files = std::map<std::string, std::string>;

// Both count files are there in either set, so both make a node bindable; only the non-zero counts
// of this one make it win a scan over the other.
const Files kDirty = {{"unusable", "300\n"}, {"dirty_segments", "20\n"}};
const Files kClean = {{"unusable", "0\n"}, {"dirty_segments", "0\n"}};

// Takes the base by value, so the shared sets above stay as they are; where a name is in both, the
// text from `more` replaces the one from `f`.
Files with(Files f, const Files& more) {
  for (const auto& [k, v] : more) f[k] = v;
  return f;
}

// A node can match the device by its dev_name or by its own name, and such a match stands even
// when the node is clean. With nothing to match, as with the empty device, the candidates are
// scanned: a dirty one wins wherever it stands, and with none dirty the first bindable one does.
// That is dm-2 in the clean case, because dm-1 has only free_segments and neither count file.
TEST(F2fsDiscover, PicksTheNodeOfTheDevice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Files>> nodes;
    std::string device;
    std::string bound;  // "" : discovery fails
  } cases[] = {
      {"dev_name equal to the base name wins over an earlier dirty node",
       {{"/sys/fs/f2fs/dm-1", kDirty}, {"/sys/fs/f2fs/dm-7", with(kDirty, {{"dev_name", "sda31\n"}})}},
       "/dev/block/sda31",
       "/sys/fs/f2fs/dm-7/"},
      {"dev_name holding the device path, in the vendor tree",
       {{"/sys/fs/f2fs/dm-1", kDirty}, {"/sys/fs/mifs/mifs0", with(kDirty, {{"dev_name", "/dev/block/sdc4\n"}})}},
       "/dev/block/sdc4",
       "/sys/fs/mifs/mifs0/"},
      {"dev_name ending in the base name",
       {{"/sys/fs/f2fs/dm-1", kDirty}, {"/sys/fs/f2fs/x", with(kDirty, {{"dev_name", "/dev/block/platform/userdata\n"}})}},
       "/dev/block/by-name/userdata",
       "/sys/fs/f2fs/x/"},
      {"a name guess with a partition suffix",
       {{"/sys/fs/f2fs/dm-1", kDirty}, {"/sys/fs/f2fs/mmcblk0p1", kDirty}},
       "/dev/block/mmcblk0",
       "/sys/fs/f2fs/mmcblk0p1/"},
      {"a node with only dirty_segments binds",
       {{"/sys/fs/f2fs/sda9", {{"dirty_segments", "7\n"}}}},
       "/dev/block/sda9",
       "/sys/fs/f2fs/sda9/"},
      {"all candidates clean: the first bindable one",
       {{"/sys/fs/f2fs/dm-1", {{"free_segments", "5\n"}}}, {"/sys/fs/f2fs/dm-2", kClean}, {"/sys/fs/f2fs/dm-3", kClean}},
       "",
       "/sys/fs/f2fs/dm-2/"},
      {"features is never tried, a dirty one neither",
       {{"/sys/fs/f2fs/features", kDirty}, {"/sys/fs/f2fs/loop0", kClean}},
       "",
       "/sys/fs/f2fs/loop0/"},
      {"a dirty candidate after clean ones",
       {{"/sys/fs/f2fs/dm-1", kClean}, {"/sys/fs/f2fs/nvme0n1p3", kDirty}},
       "",
       "/sys/fs/f2fs/nvme0n1p3/"},
      {"the device's own clean node is kept over dirty strangers",
       {{"/sys/fs/f2fs/dm-1", kDirty}, {"/sys/fs/f2fs/sda31", kClean}},
       "/dev/block/sda31",
       "/sys/fs/f2fs/sda31/"},
      {"no node at all", {{"/sys/fs/f2fs/features", kDirty}}, "/dev/block/dm-5", ""},
  };
  for (const Case& c : cases) {
    // Root and device are new for each case: a device keeps a dirty binding over later discover
    // calls, so a shared one would carry the result of one case into the next.
    BareRoot root;
    for (const auto& [dir, files] : c.nodes) root.node(dir, files);
    F2fsDevice dev;
    // An empty `bound` stands for failure: discover must return false and also leave a node with
    // no directory and `bound` unset.
    EXPECT_EQ(dev.discover(c.device), !c.bound.empty()) << c.what;
    F2fsNode n = dev.node();
    EXPECT_EQ(n.dir, c.bound) << c.what;
    EXPECT_EQ(n.bound, !c.bound.empty()) << c.what;
  }
}

TEST(F2fsDiscover, FindsTheNodeByDeviceNumbersWithoutDevName) {
  if (!is_root()) GTEST_SKIP() << "needs root to make a block device node";
  BareRoot root;
  // The fstab names the partition by a link whose name matches no node, and an earlier dirty
  // node would win the scan: only the numbers lead to dm-5.
  make_dirs(root.host("/dev/block/by-name"));
  // The numbers given here must agree with the "254:5" in the dev file of the dm-5 node below,
  // since that agreement is the only way to the right node.
  ASSERT_EQ(mknod(root.host("/dev/block/dm-5").c_str(), S_IFBLK | 0600, makedev(254, 5)), 0);
  // The target is relative so that the link resolves inside the test's root; an absolute
  // /dev/block/dm-5 would lead to the host's own /dev.
  ASSERT_EQ(symlink("../dm-5", root.host("/dev/block/by-name/userdata").c_str()), 0);
  // This node shares the major number 254 and differs only in the minor, so a comparison of the
  // major alone would bind the wrong one.
  root.node("/sys/fs/f2fs/dm-3", with(kDirty, {{"dev", "254:3\n"}}));
  root.node("/sys/fs/f2fs/dm-5", with(kDirty, {{"dev", "254:5\n"}}));
  F2fsDevice dev;
  ASSERT_TRUE(dev.discover("/dev/block/by-name/userdata"));
  EXPECT_EQ(dev.node().dir, "/sys/fs/f2fs/dm-5/");
  // The name comes from the path that was asked for, not from dm-5, where the link leads.
  EXPECT_EQ(dev.node().device_name, "userdata");
}

// Asking for another device does not move a binding whose counts are still above zero. Once dm-2
// reads zero for both counts, the very same call goes over to dm-1.
TEST(F2fsDiscover, KeepsADirtyBindingAndRebindsACleanOne) {
  BareRoot root;
  root.node("/sys/fs/f2fs/dm-1", kDirty);
  root.node("/sys/fs/f2fs/dm-2", kDirty);
  F2fsDevice dev;
  ASSERT_TRUE(dev.discover("/dev/block/dm-2"));
  EXPECT_EQ(dev.node().dir, "/sys/fs/f2fs/dm-2/");
  EXPECT_TRUE(dev.discover("/dev/block/dm-1"));  // still dirty: kept
  EXPECT_EQ(dev.node().dir, "/sys/fs/f2fs/dm-2/");
  root.node("/sys/fs/f2fs/dm-2", kClean);
  EXPECT_TRUE(dev.discover("/dev/block/dm-1"));
  EXPECT_EQ(dev.node().dir, "/sys/fs/f2fs/dm-1/");
}

TEST(F2fsDevice, BindsAddressesAndCounterFiles) {
  BareRoot root;
  // The directory has to exist before bind: the node's end address of 0 is unusable, and the size
  // of /data is then measured instead.
  make_dirs(root.host("/data"));
  root.node("/sys/fs/f2fs/dm-5", with(kDirty, {{"main_blkaddr", "4096\n"}, {"end_blkaddr", "0\n"},
                                               {"moved_blocks_background", "9\n"}}));
  F2fsDevice dev;
  // The path is given without a trailing slash, yet the counter path checked below has exactly one
  // between directory and file name.
  ASSERT_TRUE(dev.bind("/sys/fs/f2fs/dm-5"));
  F2fsNode n = dev.node();
  EXPECT_EQ(n.main_blkaddr, 4096u);
  // This node has no foreground counter file, which shows as an empty path rather than as a path
  // to nothing.
  EXPECT_EQ(n.moved_fg_file, "");
  EXPECT_EQ(n.moved_bg_file, "/sys/fs/f2fs/dm-5/moved_blocks_background");
  // No usable end address: the size of /data (here the test's directory) stands in.
  EXPECT_GT(n.end_blkaddr, 0u);
  // Three refusals: an empty path, one of 4094 characters (the slash and 4093 letters), and a
  // directory that is not there.
  EXPECT_FALSE(dev.bind(""));
  EXPECT_FALSE(dev.bind("/" + std::string(4093, 'a')));
  EXPECT_FALSE(dev.bind("/sys/fs/f2fs/missing"));
}

TEST(F2fsDevice, ReadsCountsThroughHandlesOrByPath) {
  BareRoot root;
  root.node("/sys/fs/f2fs/dm-5", {{"unusable", "300\n"}, {"dirty_segments", "20\n"},
                                  {"moved_blocks_foreground", "-4\n"}, {"moved_blocks_background", "x\n"}});
  F2fsDevice dev;
  ASSERT_TRUE(dev.bind("/sys/fs/f2fs/dm-5"));
  const std::string blocks = root.host("/sys/fs/f2fs/dm-5/unusable");
  Fd fd(open(blocks.c_str(), O_RDONLY | O_CLOEXEC));
  // The file has to be rewritten in place. Were it replaced by a new one, the open handle would go
  // on reading "300" from the old one.
  overwrite(blocks, "250\n");  // the handle sees the new text
  // The -1 means no handle for the segments, so that count is read by path and gives 20, while the
  // blocks come through the handle.
  auto c = dev.read_counts(fd.get(), -1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->blocks, 250u);
  EXPECT_EQ(c->segments, 20u);
  // A handle that reads nothing useful falls back to the path.
  Fd dir(open(root.host("/sys/fs/f2fs/dm-5").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory can be opened for reading but read() on it fails, so both counts must come from
  // their paths.
  EXPECT_EQ(dev.read_counts(dir.get(), dir.get())->blocks, 250u);
  // Handle and path lead to the same text without a number now. One unreadable count voids the
  // whole result, though the segments still read as 20.
  overwrite(blocks, "many\n");
  EXPECT_FALSE(dev.read_counts(fd.get(), -1));

  // Moved blocks: negative and unreadable counters add nothing; none at all is -1.
  EXPECT_EQ(dev.moved_blocks(), -1);
  // The foreground counter still holds -4 and is left out, so the sum is 7 and not 3; with 5 in it
  // the two add up to 12.
  overwrite(root.host("/sys/fs/f2fs/dm-5/moved_blocks_background"), "7\n");
  EXPECT_EQ(dev.moved_blocks(), 7);
  overwrite(root.host("/sys/fs/f2fs/dm-5/moved_blocks_foreground"), "5\n");
  EXPECT_EQ(dev.moved_blocks(), 12);

  EXPECT_FALSE(dev.pending_discard());
  // The file appears after bind, so it has to be looked up at the call and not remembered from
  // binding.
  root.put("/sys/fs/f2fs/dm-5/pending_discard", "3\n");
  EXPECT_TRUE(dev.pending_discard());
}

TEST(F2fsDataMount, TheFstabNamesTheDeviceWhenNoLiveTableDoes) {
  struct Case {
    const char* file;   // under /vendor/etc or /odm/etc; nullptr: none
    const char* fstab;
    const char* device;
    const char* type;
  } cases[] = {
      {"/vendor/etc/fstab.qcom", "/dev/block/sda1 / ext4 ro\n/dev/block/dm-5\t/data  f2fs rw,noatime 0 0\n",
       "/dev/block/dm-5", "f2fs"},
      // A phone that may format /data either way lists both; the f2fs line names the device.
      {"/odm/etc/fstab.mt6983",
       "#/dev/block/sda30 /data ext4 rw\n/dev/block/by-name/userdata /data ext4 rw\n"
       "/dev/block/by-name/userdata /data f2fs rw\n",
       "/dev/block/by-name/userdata", "f2fs"},
      {"/vendor/etc/fstab.gs201", "/dev/block/sda31 /data ext4 rw\n", "/dev/block/sda31", "ext4"},
      {"/vendor/etc/fstab.exynos2100", "/dev/block/sda31 /data/media sdcardfs rw\n/dev/block/sda31 /datax f2fs rw\n",
       "", ""},
      {"/vendor/etc/not-an-fstab", "/dev/block/sda31 /data f2fs rw\n", "", ""},
      {nullptr, "", "", ""},
  };
  for (const Case& c : cases) {
    BareRoot root;
    make_dirs(root.host("/data"));
    if (c.file) root.put(c.file, c.fstab);
    DataMount m;
    // No live table here: the magic of /data (the test's directory) and then the fstab decide.
    EXPECT_EQ(find_data_mount(m), *c.type != '\0') << c.fstab;
    EXPECT_EQ(m.device, c.device) << c.fstab;
    EXPECT_EQ(m.fstype, c.type) << c.fstab;
    EXPECT_FALSE(m.has_number);
  }
}

TEST(F2fsDataMount, TheLastLiveMountOfDataWins) {
  BareRoot root;
  root.put("/vendor/etc/fstab.qcom", "/dev/block/by-name/userdata /data ext4 rw\n");
  root.put("/proc/mounts", "/dev/block/dm-9 /data ext4 rw 0 0\n");
  root.put("/proc/self/mountinfo",
           "22 1 253:6 / / ro,relatime shared:1 - ext4 /dev/block/dm-6 ro,seclabel\n"
           "90 22 0:40 / /data rw,nosuid shared:2 - tmpfs tmpfs rw,seclabel\n"
           "136 22 254:45 / /data rw,nosuid,nodev,noatime shared:63 - f2fs /dev/block/dm-45 "
           "rw,lazytime,background_gc=on,discard,rw\n"
           "140 136 254:45 /media /data/media rw - f2fs /dev/block/dm-45 rw\n");
  DataMount m;
  ASSERT_TRUE(find_data_mount(m));
  EXPECT_EQ(m.device, "/dev/block/dm-45");
  EXPECT_EQ(m.fstype, "f2fs");
  EXPECT_TRUE(m.has_number);
  EXPECT_EQ(m.major, 254u);
  EXPECT_EQ(m.minor, 45u);
  // The per-mount flags first (a remount clears those it is not given), each option once.
  EXPECT_EQ(m.options, "rw,nosuid,nodev,noatime,lazytime,background_gc=on,discard");
}

TEST(F2fsDataMount, ProcMountsCutsOverlongLinesAndReadsPastChunks) {
  BareRoot root;
  std::string text(5000, 'x');
  text += " /data ext4 rw\n";                                         // cut at 1023 bytes: no fields left
  text += std::string(900, ' ') + "/dev/block/dm-9 /data f2fs rw\n";  // past the first chunk
  root.put("/proc/mounts", text);
  DataMount m;
  ASSERT_TRUE(find_data_mount(m));
  EXPECT_EQ(m.device, "/dev/block/dm-9");
  EXPECT_EQ(m.fstype, "f2fs");
}

// The phone-like simulated device: /data on dm-5 over the userdata partition, named by-name in a
// hardware-named fstab, its node without dev or dev_name, and /metadata a second F2FS node. Here
// /data is clean and /metadata dirty: only the device's identity leads to the right node.
TEST(F2fsDiscover, FindsDataOnAPhoneAndNeverTheMetadataNode) {
  struct Case {
    const char* what;
    bool live_table;
    std::function<void(const SimDevice&)> change;
    std::string bound;  // "" : discovery fails
  } cases[] = {
      {"by the mounted device's number", true, nullptr, "/sys/fs/f2fs/dm-5/"},
      {"by the fstab's by-name link and the dm device over it", false, nullptr, "/sys/fs/f2fs/dm-5/"},
      {"by the dm name when the partition shows no holder", false,
       [](const SimDevice& d) { sh("rm -rf '" + d.dir() + "'/sys/devices/platform/*/*/host0/*/*/block/sda/sda31/holders"); },
       "/sys/fs/f2fs/dm-5/"},
      {"the mounted device has no node: no other node stands in", true,
       [](const SimDevice& d) { sh("rm -rf '" + d.host("/sys/fs/f2fs/dm-5") + "'"); }, ""},
  };
  for (const Case& c : cases) {
    SimDevice dev({"--f2fs"});
    overwrite(dev.host("/sys/fs/f2fs/dm-5/unusable"), "0\n");
    overwrite(dev.host("/sys/fs/f2fs/dm-5/dirty_segments"), "0\n");
    if (c.change) c.change(dev);
    if (c.live_table) setenv(std::string(paths::kMountInfoEnv).c_str(), dev.host("/fixtures/mountinfo").c_str(), 1);
    DataMount m;
    ASSERT_TRUE(find_data_mount(m)) << c.what;
    EXPECT_EQ(m.fstype, "f2fs") << c.what;
    F2fsDevice f;
    EXPECT_EQ(f.discover(m), !c.bound.empty()) << c.what;
    EXPECT_EQ(f.node().dir, c.bound) << c.what;
    unsetenv(std::string(paths::kMountInfoEnv).c_str());
  }
}

}  // namespace
}  // namespace tidyd::test
