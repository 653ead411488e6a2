#include "memory/ram_suppressor.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/fileio.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/services.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/meminfo.h"
#include "memory/process_table.h"
#include "memory/reclaim_run.h"
#include "memory/warmup.h"

namespace tidyd {
namespace {

constexpr long long kSecondNs = 1000000000LL;
constexpr int kReclaimAtUsed = 81;
constexpr int kMaxCandidateAge = 61;

void write_one(int fd) {
  uint64_t one = 1;
  if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void drain(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

bool add_to_epoll(int ep, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

RamSuppressor& RamSuppressor::instance() {
  static RamSuppressor r;
  return r;
}

void RamSuppressor::prepare() {
  running_.store(true);
  if (!control_) control_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
}

void RamSuppressor::request_reload() { write_one(control_.get()); }

void RamSuppressor::request_stop() {
  running_.store(false);
  write_one(control_.get());
}

void RamSuppressor::wake() {
  if (wake_pending_.exchange(true)) return;
  std::lock_guard lk(event_mu_);  // the descriptor is not closed (and its number reused) meanwhile
  write_one(event_.get());
}

// Loads both groups and applies a change of freeze mode: entering it takes over what an earlier
// run left frozen; leaving it thaws everything.
void RamSuppressor::load_and_transition() {
  settings_ = load_memory_settings();
  publish_exclusions(settings_.suppress.exclusions);
  Freezer& fz = Freezer::instance();
  bool freeze = settings_.freeze_mode();
  bool was = g_freeze_mode.exchange(freeze);
  if (freeze && !was) {
    fz.adopt_previous_run();
    g_foreground_uid.store(foreground::current_foreground(process_table::proc_dir()));
  } else if (!freeze && was) {
    fz.thaw_all();
  }
  run_needed_ = settings_.run_needed();
}

// Warm-up, importance listener and top-app watch follow the settings.
void RamSuppressor::apply_features() {
  bool freeze = settings_.freeze_mode();
  if (run_needed_ && settings_.warmup_wanted()) warmup::start();
  else warmup::stop();
  if (run_needed_ && (freeze || warmup::running())) foreground::register_importance_listener();
  else foreground::unregister_importance_listener();
  bool watch = run_needed_ && (freeze || warmup::running());
  if (watch && foreground::top_app_watch_fd() < 0) foreground::watch_top_app(epoll_.get());
  else if (!watch) foreground::unwatch_top_app();
}

void RamSuppressor::add_freezer_watch() {
  int fd = Freezer::instance().inotify_fd();
  if (fd < 0 || fd == freezer_watch_) return;
  if (add_to_epoll(epoll_.get(), fd)) freezer_watch_ = fd;
}

void RamSuppressor::start_work(Start how) {
  if (how != Start::Reload) log_line(paths::kMemoryStartLine);
  if (how == Start::Announced) notify_async(paths::kMemoryNotifyTitle, paths::kGreetingMessage);
  int proc = process_table::proc_dir();
  if (settings_.freeze_mode()) {
    g_foreground_uid.store(foreground::current_foreground(proc));
    Freezer::instance().sweep(proc);
    add_freezer_watch();
  }
  if (!settings_.freeze_mode() || settings_.optimisation_active()) suppression_cycle();
  arm(false);
}

void RamSuppressor::stop_work() {
  warmup::stop();
  candidates_.reset();
  candidate_age_ = 1;
  pressure_.disarm(epoll_.get());
  waiting_on_pressure_.store(false);
  timeout_ms_ = -1;
}

bool RamSuppressor::kill_step(MemFigures& m) {
  if (!candidates_) candidates_ = std::make_unique<kill_mode::CandidateList>();
  kill_mode::ScanPolicy policy{settings_.suppress.exclusions.get(), settings_.deep_floor()};
  candidates_->scan(policy, process_table::proc_dir(), candidate_age_);
  candidate_age_ = 1;
  int died = g_freeze_mode.load() ? 0
                                  : kill_mode::kill_candidates(candidates_->entries(), policy.exclusions);
  return died > 0 && settings_.optimisation_active() && read_meminfo(m, false);
}

bool RamSuppressor::suppression_cycle() {
  long long now = mono_ns();
  if (last_cycle_ns_ != 0 && now - last_cycle_ns_ < kSecondNs) return true;
  last_cycle_ns_ = now;
  counters_.cycles.fetch_add(1);
  MemFigures m;
  auto trim = [&] {
    if (candidates_ && candidates_->trim(candidate_age_)) {
      candidates_.reset();
      candidate_age_ = 1;
    }
  };
  if (!read_meminfo(m, false) || m.total <= 0) {
    wait_ = Wait::Pressure;
    trim();
    return true;
  }
  int used = used_percent(m);
  const int threshold = settings_.suppress.used_threshold;
  bool kill = settings_.kill_armed() && used > threshold;
  if (kill && kill_step(m)) used = used_percent(m);
  bool acted = false;
  if (used >= kReclaimAtUsed && settings_.optimisation_active()) {
    bool shared_proc = candidates_ || settings_.freeze_mode();
    acted = reclaim::reclaim_run(settings_.optimise, settings_.freeze_mode(),
                                 shared_proc ? process_table::proc_dir() : -1, &m);
    if (acted) last_reclaim_ns_ = mono_ns();
  }
  if ((settings_.kill_armed() && used > threshold) || acted) {
    wait_ = Wait::Timed;
    trim();
  } else {
    wait_ = Wait::Pressure;
    candidates_.reset();
    candidate_age_ = 1;
  }
  return true;
}

// The next wake-up: the kill interval, else the reclaim cooldown, brought forward to the next
// freezer check; outside freeze mode a pressure wait replaces the timer when the cycle chose it.
void RamSuppressor::arm(bool timed_only) {
  const bool freeze = settings_.freeze_mode();
  long long ms = -1;
  if (settings_.kill_armed() && settings_.suppress.check_interval_s > 0) {
    ms = settings_.suppress.check_interval_s * 1000LL;
  } else if (settings_.optimisation_active()) {
    long long cd = settings_.optimise.reclaim_cooldown_s > 0 ? settings_.optimise.reclaim_cooldown_s : 300;
    ms = cd * 1000;
    if (freeze && last_reclaim_ns_ != 0) {
      long long left = last_reclaim_ns_ + cd * kSecondNs - mono_ns();
      ms = left <= 0 ? 0 : (left + 999999) / 1000000;
    }
  }
  if (freeze) {
    long long check = Freezer::instance().ms_until_next_check();
    if (check >= 0 && (ms < 0 || check < ms)) ms = check;
  } else if (wait_ == Wait::Pressure && !timed_only && !pressure_disabled_) {
    if (pressure_.armed() || pressure_.arm(epoll_.get())) ms = -1;
  }
  timeout_ms_ = ms;
  waiting_on_pressure_.store(pressure_.armed());
}

void RamSuppressor::on_timeout() {
  int proc = process_table::proc_dir();
  if (settings_.freeze_mode()) {
    Freezer& fz = Freezer::instance();
    fz.run_due_checks();
    fz.revalidate(proc, nullptr, 0);
    add_freezer_watch();
    if (settings_.optimisation_active()) suppression_cycle();
  } else {
    if (candidates_ && candidate_age_ < kMaxCandidateAge) ++candidate_age_;
    suppression_cycle();
  }
  arm(false);
}

void RamSuppressor::on_event_fd() {
  drain(event_.get());
  wake_pending_.store(false);
  if (settings_.suppression_armed() && settings_.freeze_mode()) {
    Freezer::instance().run_pending_check(process_table::proc_dir());
    add_freezer_watch();
    arm(false);
  }
}

void RamSuppressor::on_pressure(uint32_t events) {
  if (events & (EPOLLERR | EPOLLHUP)) {
    pressure_.disarm(epoll_.get());
    pressure_disabled_ = true;
    arm(true);
    return;
  }
  pressure_.acknowledge();
  pressure_.disarm(epoll_.get());
  suppression_cycle();
  arm(true);
}

void RamSuppressor::on_reload() {
  counters_.reloads.fetch_add(1);
  bool was_needed = run_needed_;
  load_and_transition();
  apply_features();
  if (run_needed_ && was_needed) {
    start_work(Start::Reload);
    log_line(paths::kMemoryReloadLine);
    notify_async(paths::kMemoryNotifyTitle, paths::kMemoryReloadText);
  } else if (run_needed_) {
    start_work(Start::Quiet);
  } else {
    if (was_needed) {
      log_line(paths::kMemoryStopLine);
      notify_async(paths::kMemoryNotifyTitle, paths::kMemoryStopText);
    }
    stop_work();
  }
}

bool RamSuppressor::on_control() {
  drain(control_.get());
  if (!running_.load()) return false;
  on_reload();
  return true;
}

void RamSuppressor::leave() {
  wake_pending_.store(false);
  {
    std::lock_guard lk(event_mu_);
    event_.reset();
  }
  Freezer::instance().thaw_all();
  g_freeze_mode.store(false);
  warmup::stop();
  foreground::unregister_importance_listener();
  foreground::unwatch_top_app();
  pressure_.disarm(epoll_.get());
  candidates_.reset();
  candidate_age_ = 1;
  freezer_watch_ = -1;
  epoll_.reset();
  run_needed_ = false;
  waiting_on_pressure_.store(false);
}

void RamSuppressor::reset_for_test() {
  last_cycle_ns_ = 0;
  last_reclaim_ns_ = 0;
  counters_.turns.store(0);
  counters_.cycles.store(0);
  counters_.reloads.store(0);
  reclaim::stamps() = reclaim::Stamps{};
}

void RamSuppressor::body() {
  prctl(PR_SET_NAME, "tidyd-memory");
  if (!control_) prepare();
  Freezer::instance().set_exclusion_filter(is_excluded_process);
  set_foreground_hooks({[] { instance().wake(); }, [] { warmup::wake(); },
                        [](int uid) { warmup::notify_foreground(uid); }});
  load_and_transition();
  if (!settings_.freeze_mode()) Freezer::instance().release_leftovers();
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  {
    std::lock_guard lk(event_mu_);
    event_.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  if (!epoll_ || !event_ || !add_to_epoll(epoll_.get(), control_.get()) || !add_to_epoll(epoll_.get(), event_.get()))
    return leave();
  pressure_disabled_ = false;
  wait_ = Wait::Timed;
  add_freezer_watch();
  apply_features();
  if (run_needed_) start_work(Start::Announced);
  else warmup::stop();
  while (running_.load()) {
    bool pending = settings_.kill_armed() || settings_.optimisation_active();
    if (run_needed_ && pending && !settings_.freeze_mode() && timeout_ms_ < 0 && !pressure_.armed()) break;
    epoll_event ev;
    int wait_ms = timeout_ms_ < 0 ? -1 : timeout_ms_ > 0x7fffffff ? 0x7fffffff : static_cast<int>(timeout_ms_);
    int n = epoll_pwait(epoll_.get(), &ev, 1, wait_ms, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    counters_.turns.fetch_add(1);
    if (n == 0) {
      on_timeout();
      continue;
    }
    int fd = ev.data.fd;
    if (fd == control_.get()) {
      if (!on_control()) break;
    } else if (fd == event_.get()) {
      on_event_fd();
    } else if (fd == pressure_.fd()) {
      on_pressure(ev.events);
    } else if (fd == foreground::top_app_watch_fd()) {
      foreground::drain_top_app_watch();
      foreground::on_top_app_changed(process_table::proc_dir());
      add_freezer_watch();
      if (settings_.freeze_mode()) arm(false);
    } else if (fd == freezer_watch_) {
      Freezer::instance().on_uid_dir_events();
    }
  }
  leave();
}

}  // namespace tidyd
