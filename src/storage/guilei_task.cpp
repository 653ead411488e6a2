#include "storage/guilei_task.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <map>
#include <memory>

#include "core/dir_reader.h"
#include "core/log.h"
#include "core/parallel_pool.h"
#include "core/paths.h"
#include "core/readiness.h"
#include "core/stats.h"
#include "notify/notifier.h"
#include "storage/guilei_move.h"
#include "storage/media_storage.h"
#include "storage/watchdog.h"

namespace tidyd {
namespace {

constexpr int kMaxDepth = 100;
constexpr size_t kParallelMoves = 24;
// Renames across directories of one file system queue on its rename lock: a second thread hides
// the name lookups behind the other's rename, more only contend.
constexpr int kMoveThreads = 2;

bool has_wildcard(std::string_view c) {
  return c.find_first_of("*?[\\") != std::string_view::npos || (!c.empty() && c[0] == '!');
}

unsigned char entry_type(int dir, const DirEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type;
  struct stat st;
  if (fstatat(dir, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return DT_UNKNOWN;
}

struct SourceRule {
  const ClassifyRule* rule;
  int target_fd;  // -1: the target could not be made, its moves fail
};

struct SourceJob {
  std::string dir;                   // below the storage base
  std::vector<SourceRule> rules;     // in file order
  std::vector<std::string> inside;   // targets inside the source, relative to it
  bool deep = false;
  bool take_all = false;             // one rule, one bare "*": no matching needed
};

struct Planned {
  std::string name;
  int target_fd;
};

int pick_target(const SourceJob& job, std::string_view name, bool top) {
  if (job.take_all) return job.rules[0].target_fd;
  for (const SourceRule& r : job.rules) {
    if (!top && !r.rule->complex) continue;
    for (const Component& c : r.rule->patterns)
      if (component_matches(c, name)) return r.target_fd;
  }
  return -2;
}

uint32_t carry_out(int dir, const std::vector<Planned>& plan, int workers) {
  std::atomic<uint32_t> moved{0};
  auto one = [&](const Planned& p) {
    std::string final_name;
    if (p.target_fd >= 0 && move_into(dir, p.name.c_str(), p.target_fd, final_name)) moved.fetch_add(1);
  };
  if (plan.size() >= kParallelMoves && workers > 1) {
    int shares = std::min({workers, kMoveThreads, static_cast<int>(plan.size() / kParallelMoves) + 1});
    parallel_for(shares, [&](int s) {
      for (size_t i = static_cast<size_t>(s); i < plan.size(); i += static_cast<size_t>(shares)) one(plan[i]);
    });
  } else {
    for (const Planned& p : plan) one(p);
  }
  return moved.load();
}

uint32_t classify_dir(const SourceJob& job, int dir, const std::string& rel, int depth, int workers) {
  std::vector<Planned> plan;
  std::vector<std::string> subdirs;
  DirReader reader(dir);
  DirEntry e;
  while (reader.next(e)) {
    if (e.name[0] == '.') continue;
    unsigned char t = entry_type(dir, e);
    if (t == DT_REG) {
      int target = pick_target(job, std::string_view(e.name, e.length), depth == 0);
      if (target != -2) plan.push_back({std::string(e.name, e.length), target});
    } else if (t == DT_DIR && job.deep && depth < kMaxDepth) {
      std::string sub = rel.empty() ? std::string(e.name, e.length) : rel + "/" + e.name;
      bool sorted = std::any_of(job.inside.begin(), job.inside.end(),
                                [&](const std::string& t) { return path_within(sub, t); });
      if (!sorted) subdirs.push_back(std::string(e.name, e.length));
    }
  }
  uint32_t moved = carry_out(dir, plan, workers);
  for (const std::string& s : subdirs) {
    Fd sub(open_dir_at(dir, s.c_str(), true));
    if (sub) moved += classify_dir(job, sub.get(), rel.empty() ? s : rel + "/" + s, depth + 1, workers);
  }
  return moved;
}

uint32_t classify_source(const SourceJob& job, int workers) {
  Fd dir = open_storage_dir(job.dir);
  return dir ? classify_dir(job, dir.get(), "", 0, workers) : 0;
}

// Directories matching one component below each of `dirs`.
std::vector<std::string> expand_component(const std::vector<std::string>& dirs, std::string_view comp) {
  std::vector<std::string> out;
  Component c = classify_component(comp);
  // Hidden folders (the recycle bin's among them) only when the pattern itself names one.
  bool hidden = comp[0] == '.';
  for (const std::string& d : dirs) {
    Fd fd = open_storage_dir(d);
    if (!fd) continue;
    DirReader reader(fd.get());
    DirEntry e;
    while (reader.next(e)) {
      if ((hidden || e.name[0] != '.') && entry_type(fd.get(), e) == DT_DIR &&
          component_matches(c, std::string_view(e.name, e.length)))
        out.push_back(d.empty() ? std::string(e.name, e.length) : d + "/" + e.name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<SourceJob> plan_sources(const std::vector<ClassifyRule>& rules, std::vector<Fd>& targets) {
  std::map<std::string, int> target_fds;  // each target made and opened once per run
  std::map<std::string, SourceJob> jobs;
  for (const ClassifyRule& r : rules) {
    auto [it, fresh] = target_fds.try_emplace(r.target, -1);
    if (fresh) {
      Fd fd = open_storage_dir(r.target, true);
      it->second = fd.get();
      if (fd) targets.push_back(std::move(fd));
    }
    for (const std::string& spec : r.sources) {
      for (const std::string& dir : expand_source(spec)) {
        SourceJob& job = jobs[dir];
        job.dir = dir;
        if (std::any_of(job.rules.begin(), job.rules.end(), [&](const SourceRule& s) { return s.rule == &r; }))
          continue;
        job.rules.push_back({&r, it->second});
        job.deep = job.deep || r.complex;
        if (path_within(r.target, dir) && r.target.size() > dir.size())
          job.inside.push_back(r.target.substr(dir.size() + 1));
      }
    }
  }
  std::vector<SourceJob> out;
  for (auto& [dir, job] : jobs) {
    job.take_all = job.rules.size() == 1 && job.rules[0].rule->patterns.size() == 1 &&
                   job.rules[0].rule->patterns[0].kind == ComponentKind::Any;
    out.push_back(std::move(job));
  }
  return out;
}

}  // namespace

std::vector<std::string> expand_source(const std::string& spec) {
  std::vector<std::string> dirs{""};
  std::string literal;
  std::string_view rest = spec;
  while (!rest.empty() && !dirs.empty()) {
    size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (comp.empty()) continue;
    if (has_wildcard(comp)) {
      dirs = expand_component(dirs, comp);
    } else {
      for (std::string& d : dirs) d = d.empty() ? std::string(comp) : d + "/" + std::string(comp);
    }
  }
  std::vector<std::string> out;
  for (std::string& d : dirs)
    if (open_storage_dir(d)) out.push_back(std::move(d));
  return out;
}

uint32_t classify_files(const std::vector<ClassifyRule>& rules) {
  std::vector<Fd> targets;
  std::vector<SourceJob> jobs = plan_sources(rules, targets);
  if (jobs.empty()) return 0;
  int procs = processor_count();
  int workers = std::min<int>(static_cast<int>(jobs.size()), procs);
  int per_source = std::max(1, procs / static_cast<int>(jobs.size()));
  std::atomic<uint32_t> moved{0};
  parallel_for(workers, [&](int s) {
    for (size_t i = static_cast<size_t>(s); i < jobs.size(); i += static_cast<size_t>(workers))
      moved.fetch_add(classify_source(jobs[i], per_source));
  });
  return moved.load();
}

int run_classify_task() {
  std::vector<ClassifyRule> rules = load_classify_rules();
  if (!storage_ready()) return 0;
  log_line("开始文件归类-规则数量: " + std::to_string(rules.size()));
  arm_watchdog("文件归类", 90);
  uint32_t count = classify_files(rules);
  int c = count > INT_MAX ? INT32_MAX : static_cast<int>(count);
  int total = stats_add_one("guilei_files", c);
  summary_set_int(paths::kClassifyStatsKey, total);
  stats_record_last_run("guilei");
  log_line("✅文件归类完成，本次成功归类: " + std::to_string(c) + " 个文件");
  Notifier::notify_async(paths::kClassifyTitle,
                         "本次成功归类 " + std::to_string(c) + " 个，累计 " + std::to_string(total) + " 个");
  return 0;
}

}  // namespace tidyd
