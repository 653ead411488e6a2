#include <gtest/gtest.h>
#include <signal.h>

#include "memory/kill_mode.h"
#include "memory/memory_policy_fixture.h"

namespace tidyd {
namespace {

using test::died_of_kill;
using test::MemoryDevice;
using test::MemoryScope;

struct Proc {
  const char* name;
  int uid;
  int oom;
  bool killed[3];  // at deep level 0, 1, 2
};

// Launcher (10100) and keyboard (10101) are the device's protected apps.
constexpr Proc kProcs[] = {
    {"com.example.chat:push", 10200, 900, {true, true, true}},
    {"com.example.chat:light", 10200, 201, {true, true, true}},
    {"com.example.chat:svc", 10200, 200, {false, false, false}},
    {"com.example.chat", 10200, 950, {false, true, true}},
    {"com.example.game", 10201, 850, {false, false, true}},
    {"com.example.game:bg", 10201, -100, {false, false, false}},
    {"com.example.keep:push", 10202, 900, {false, false, false}},  // excluded by the user
    {"com.android.launcher3:widget", 10100, 900, {false, false, false}},
    {"com.google.android.inputmethod.latin:ime", 10101, 950, {false, false, false}},
    {"io.tidyd.companion:push", 10203, 950, {false, false, false}},  // a built-in exclusion
    {"sh", 10204, 999, {false, false, false}},  // a protected name in an app uid
};

TEST(KillMode, SecondaryProcessesAboveTwoHundredAndTheDeepLevels) {
  for (int level = 0; level <= 2; ++level) {
    MemoryScope scope;
    MemoryDevice d;
    TIDYD_SKIP_WITHOUT(d);
    std::vector<int> pids;
    for (const Proc& p : kProcs) pids.push_back(d.start(p.uid, p.oom, p.name).pid);
    ExclusionList ex = ExclusionList::with_builtins("com.example.keep*");
    kill_mode::CandidateList list;
    int floor = level == 1 ? 900 : level == 2 ? 800 : 0;
    list.scan({&ex, floor}, process_table::proc_dir(), 1);
    int died = kill_mode::kill_candidates(list.entries(), &ex);
    int expected = 0;
    for (size_t i = 0; i < std::size(kProcs); ++i) {
      bool want = kProcs[i].killed[level];
      expected += want;
      if (want) {
        EXPECT_TRUE(test::eventually([&] { return died_of_kill(pids[i]); })) << kProcs[i].name << " level " << level;
      } else {
        EXPECT_EQ(::kill(pids[i], 0), 0) << kProcs[i].name << " level " << level;
      }
    }
    EXPECT_EQ(died, expected) << "level " << level;
  }
}

TEST(KillMode, ARecycledPidIsNeverSignalled) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::TestProcess p = d.start(10200, 900, "com.example.chat:push");
  kill_mode::CandidateList list;
  list.scan({nullptr, 0}, process_table::proc_dir(), 1);
  ASSERT_EQ(list.entries().size(), 1u);
  ASSERT_EQ(list.entries()[0].pid, p.pid);
  // The pid now names another process: what the scan saw is gone.
  std::vector<kill_mode::Candidate> stale = list.entries();
  stale[0].identity ^= 1;
  EXPECT_EQ(kill_mode::kill_candidates(stale, nullptr), 0);
  EXPECT_EQ(::kill(p.pid, 0), 0);
  std::string status = test::read_file("/proc/" + std::to_string(p.pid) + "/status");
  EXPECT_EQ(status.find("State:\tT"), std::string::npos) << "not even stopped";
  EXPECT_EQ(kill_mode::kill_candidates(list.entries(), nullptr), 1);
  EXPECT_TRUE(test::eventually([&] { return died_of_kill(p.pid); }));
}

TEST(KillMode, DecisionsAreCachedBetweenScans) {
  MemoryScope scope;
  MemoryDevice d;
  TIDYD_SKIP_WITHOUT(d);
  test::TestProcess p = d.start(10200, 100, "com.example.chat:push");
  kill_mode::CandidateList list;
  list.scan({nullptr, 0}, process_table::proc_dir(), 1);
  EXPECT_TRUE(list.entries().empty());
  // The system ranks it expendable now; the decision of the last scan holds for two generations.
  ASSERT_TRUE(test::write_text("/proc/" + std::to_string(p.pid) + "/oom_score_adj", "900\n"));
  list.scan({nullptr, 0}, process_table::proc_dir(), 1);
  EXPECT_TRUE(list.entries().empty());
  list.scan({nullptr, 0}, process_table::proc_dir(), 1);
  EXPECT_EQ(list.entries().size(), 1u);
}

}  // namespace
}  // namespace tidyd
