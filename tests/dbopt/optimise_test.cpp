#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dbopt/db_fixture.h"
#include "dbopt/db_optimizer.h"

namespace tidyd::dbopt {
namespace {

using namespace tidyd::test::db;

// Rows fill this by position, so a new field belongs at the end with a default, or the existing
// rows shift their values.
struct Case {
  const char* name;
  Shape shape;
  bool extra;
  Reclaim chosen;
  // Compared only when Incremental is chosen; other rows leave it at 0.
  int incremental_pages = 0;
  // Kept apart from the choice because a chosen FullVacuum can still end as Unsafe, with the file
  // not rebuilt.
  Vacuum vacuum = Vacuum::NotRun;
};

// 2 MiB of rows and 1.5 MiB free: past the full-vacuum trigger in both modes.
constexpr Shape kFreeTail{.live_bytes = 2 * kMiB, .free_bytes = 1536 * kKiB};
// 12 MiB of small rows with six in ten deleted in place: inside the window, no freelist, pages
// less than half used.
constexpr Shape kFragmentedMid{.live_bytes = 12 * kMiB, .deleted_tenths = 6};

// Takes the shape by value, so an edit changes the row's own copy and the shared constants stay as
// they are.
Shape with(Shape s, void (*edit)(Shape&)) {
  edit(s);
  return s;
}

const Case kCases[] = {
    {"100MiB WAL without free pages gets only optimize",
     {.live_bytes = 100 * kMiB, .row_bytes = 1900, .wal = true}, false, Reclaim::Nothing},
    {"incremental 80KiB free, normal", {.auto_vacuum = 2, .free_bytes = 80 * kKiB}, false,
     Reclaim::Incremental, 4096},
    {"incremental 80KiB free, extra", {.auto_vacuum = 2, .free_bytes = 80 * kKiB}, true,
     Reclaim::Incremental, 16384},
    {"incremental 20KiB free, normal", {.auto_vacuum = 2, .free_bytes = 20 * kKiB}, false,
     Reclaim::Nothing},
    {"incremental 20KiB free, extra", {.auto_vacuum = 2, .free_bytes = 20 * kKiB}, true,
     Reclaim::Incremental, 16384},
    {"free tail past the trigger", kFreeTail, false, Reclaim::FullVacuum, 0, Vacuum::Done},
    {"free tail past the trigger, WAL", with(kFreeTail, [](Shape& s) { s.wal = true; }), false,
     Reclaim::FullVacuum, 0, Vacuum::Done},
    {"512KiB free: too little in normal mode", {.live_bytes = 2 * kMiB, .free_bytes = 512 * kKiB},
     false, Reclaim::Nothing},
    {"512KiB free: enough in extra mode", {.live_bytes = 2 * kMiB, .free_bytes = 512 * kKiB},
     true, Reclaim::FullVacuum, 0, Vacuum::Done},
    {"1MiB free of 17MiB: too small a share in normal mode",
     {.live_bytes = 16 * kMiB, .row_bytes = 1900, .free_bytes = 1 * kMiB}, false,
     Reclaim::Nothing},
    {"1MiB free of 17MiB: share enough in extra mode",
     {.live_bytes = 16 * kMiB, .row_bytes = 1900, .free_bytes = 1 * kMiB}, true,
     Reclaim::FullVacuum, 0, Vacuum::Done},
    {"table without INTEGER PRIMARY KEY blocks VACUUM",
     with(kFreeTail, [](Shape& s) { s.integer_key = false; }), false, Reclaim::FullVacuum, 0,
     Vacuum::Unsafe},
    {"Android's locale table, emptied, still lets VACUUM run",
     with(kFreeTail, [](Shape& s) { s.extra_sql = "DELETE FROM android_metadata;"; }), false, Reclaim::FullVacuum, 0,
     Vacuum::Done},
    {"a second locale row blocks VACUUM",
     with(kFreeTail, [](Shape& s) { s.extra_sql = "INSERT INTO android_metadata VALUES('de_DE');"; }), false,
     Reclaim::FullVacuum, 0, Vacuum::Unsafe},
    {"a locale table with another column blocks VACUUM",
     with(kFreeTail,
          [](Shape& s) {
            s.extra_sql =
                "DROP TABLE android_metadata; CREATE TABLE android_metadata (locale TEXT, region TEXT);"
                "INSERT INTO android_metadata VALUES('en', 'US');";
          }),
     false, Reclaim::FullVacuum, 0, Vacuum::Unsafe},
    {"a locale column of another type blocks VACUUM",
     with(kFreeTail,
          [](Shape& s) {
            s.extra_sql = "DROP TABLE android_metadata; CREATE TABLE android_metadata (locale INTEGER);";
          }),
     false, Reclaim::FullVacuum, 0, Vacuum::Unsafe},
    {"the same table under another name blocks VACUUM",
     with(kFreeTail, [](Shape& s) { s.extra_sql = "CREATE TABLE app_metadata (locale TEXT);"; }), false,
     Reclaim::FullVacuum, 0, Vacuum::Unsafe},
    {"virtual table blocks VACUUM", with(kFreeTail, [](Shape& s) { s.virtual_table = true; }),
     false, Reclaim::FullVacuum, 0, Vacuum::Unsafe},
    {"fragmented tables inside the window", kFragmentedMid, false, Reclaim::FullVacuum, 0,
     Vacuum::Done},
    {"fragmented tables inside the window, extra", kFragmentedMid, true, Reclaim::FullVacuum, 0,
     Vacuum::Done},
    {"fragmented without INTEGER PRIMARY KEY inside the window",
     with(kFragmentedMid, [](Shape& s) { s.integer_key = false; }), false, Reclaim::Nothing},
    {"fragmented below the window", {.live_bytes = 6 * kMiB, .deleted_tenths = 6}, false,
     Reclaim::Nothing},
    {"fragmented above the window", {.live_bytes = 36 * kMiB, .deleted_tenths = 6}, false,
     Reclaim::Nothing},
};

class OptimiseDatabase : public ::testing::TestWithParam<Case> {};

TEST_P(OptimiseDatabase, ReclaimsWhatTheFiguresCallForAndKeepsEveryRow) {
  const Case& c = GetParam();
  DeviceRoot root;
  const std::string device = "/data/data/com.a/databases/app.db";
  const std::string path = root.place(device);
  build(path, c.shape);
  const Pages before = pages(path);
  const Checksum rows = checksum(path);

  DbOutcome o;
  EXPECT_TRUE(optimise_database(device, c.extra, &o));
  EXPECT_TRUE(o.optimized);
  EXPECT_EQ(o.chosen, c.chosen);
  if (c.chosen == Reclaim::Incremental) {
    EXPECT_EQ(o.incremental_pages, c.incremental_pages);
  }
  EXPECT_EQ(o.vacuum, c.vacuum);

  const Pages after = pages(path);
  const bool reclaimed = c.chosen == Reclaim::Incremental ||
                         (c.chosen == Reclaim::FullVacuum && c.vacuum == Vacuum::Done);
  if (reclaimed) {
    EXPECT_EQ(after.freelist, 0);
    EXPECT_LT(after.page_count, before.page_count);
  } else {
    EXPECT_EQ(after.freelist, before.freelist);
    EXPECT_EQ(after.page_count, before.page_count);
  }
  EXPECT_TRUE(integrity_ok(path));
  EXPECT_EQ(checksum(path), rows);
  // The truncating checkpoint leaves no write-ahead log behind.
  EXPECT_LE(file_size(path + "-wal"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimiseDatabase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           // GoogleTest wants unique names of letters, digits and underscores, so
                           // "virtual table blocks VACUUM" becomes "virtual_table_blocks_VACUUM".
                           // Two rows that differ only in punctuation would collide. The cast is
                           // needed because isalnum is undefined for negative char values.
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

}  // namespace
}  // namespace tidyd::dbopt
