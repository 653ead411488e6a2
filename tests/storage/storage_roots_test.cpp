/*
 * Pins down how device storage paths are normalised and which mount directories a directory walk
 * passes over. The first test feeds spellings of shared storage through rewriting and
 * classification, expecting them to meet under /proc/1/root/data/media. The second checks the skip
 * decision for a parent and child pair, so that the same files are not reached again through
 * another view. Both are table-driven: a new case is one more row.
 */
#include <gtest/gtest.h>

#include "storage/storage_roots.h"

namespace tidyd {
namespace {

// Prefixes must end at a component boundary, so /sdcardX/a stays unchanged. The user number after
// "emulated" carries over: /mnt/runtime/write/emulated/10/x becomes /proc/1/root/data/media/10/x,
// while /mnt/user/0/emulated/x has no number there and is left alone.
TEST(StorageRoots, AliasesRewriteToOneCanonicalSpelling) {
  struct Case {
    const char* in;
    const char* out;
    StorageAlias kind;
  } cases[] = {
      {"/sdcard", "/proc/1/root/data/media/0", StorageAlias::PrimaryAlias},
      {"/sdcard/", "/proc/1/root/data/media/0/", StorageAlias::PrimaryAlias},
      {"/sdcard/Download/a.tmp", "/proc/1/root/data/media/0/Download/a.tmp", StorageAlias::PrimaryAlias},
      {"/mnt/sdcard/x", "/proc/1/root/data/media/0/x", StorageAlias::PrimaryAlias},
      {"/storage/self/primary/x", "/proc/1/root/data/media/0/x", StorageAlias::PrimaryAlias},
      {"/storage/emulated/0/DCIM", "/proc/1/root/data/media/0/DCIM", StorageAlias::Emulated},
      {"/storage/emulated", "/proc/1/root/data/media", StorageAlias::Emulated},
      {"/mnt/user/0/emulated/0/Download/a.tmp", "/proc/1/root/data/media/0/Download/a.tmp",
       StorageAlias::UserMountView},
      {"/mnt/pass_through/10/emulated/10", "/proc/1/root/data/media/10", StorageAlias::UserMountView},
      {"/mnt/runtime/write/emulated/10/x", "/proc/1/root/data/media/10/x", StorageAlias::UserMountView},
      {"/data/media/0/x", "/proc/1/root/data/media/0/x", StorageAlias::MediaPrefix},
      {"/proc/1/root/sdcard/x", "/proc/1/root/data/media/0/x", StorageAlias::PrimaryAlias},
      {"/proc/1/root/storage/emulated/0", "/proc/1/root/data/media/0", StorageAlias::Emulated},
      // Already canonical, or no alias at all.
      {"/proc/1/root/data/media/0/x", "/proc/1/root/data/media/0/x", StorageAlias::None},
      {"/sdcardX/a", "/sdcardX/a", StorageAlias::None},
      {"/storage/emulatedX", "/storage/emulatedX", StorageAlias::None},
      {"/mnt/user/0/emulated/x", "/mnt/user/0/emulated/x", StorageAlias::None},
      {"/mnt/runtime/other/emulated/0", "/mnt/runtime/other/emulated/0", StorageAlias::None},
      {"/data/mediaX", "/data/mediaX", StorageAlias::None},
      {"sdcard/x", "sdcard/x", StorageAlias::None},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_storage_path(c.in), c.out) << c.in;
    EXPECT_EQ(classify_storage_path(c.in).kind, c.kind) << c.in;
  }
}

// The decision concerns the child entry itself: "user" under /mnt is skipped, yet "0" under
// /mnt/user is not, because a walk has already stopped one level higher. /data/media stays
// enterable as the canonical location.
TEST(StorageRoots, MountViewsAreNotEntered) {
  struct Case {
    const char* parent;
    const char* child;
    bool skip;
  } cases[] = {
      {"/", "sdcard", true},           {"/", "storage", true},
      {"/", "data", false},            {"/proc/1/root", "storage", true},
      {"/mnt", "user", true},          {"/mnt", "runtime", true},
      {"/mnt", "pass_through", true},  {"/proc/1/root/mnt", "installer", true},
      {"/mnt", "media_rw", false},     {"/storage", "emulated", true},
      {"/storage", "self", true},      {"/storage", "ABCD-1234", false},
      {"/data", "media", false},       {"/mnt/user", "0", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(skip_mount_view(c.parent, c.child), c.skip) << c.parent << " " << c.child;
}

}  // namespace
}  // namespace tidyd
