// Memory tests on the real kernel: a cgroup v2 subtree of the test's own under the real cgroup2
// mount, mapped into a simulated device where the daemon looks for the apps root and the freezer
// root, and real child processes with app uids and oom_score_adj values placed in uid_N/pid_M
// groups. Everything is removed at the end, also when a test fails: the children are killed and
// reaped, then the groups are removed bottom-up.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "memory/foreground_tracker.h"
#include "memory/freezer.h"
#include "memory/platform_library.h"
#include "memory/process_table.h"
#include "memory/protected_uids.h"
#include "support/test_support.h"

namespace tidyd::test {

// The mount point of the first cgroup2 file system in /proc/mounts ("" when there is none).
inline std::string cgroup2_mount() {
  std::string mounts = read_file("/proc/mounts");
  size_t pos = 0;
  while (pos < mounts.size()) {
    size_t end = mounts.find('\n', pos);
    if (end == std::string::npos) end = mounts.size();
    std::string line = mounts.substr(pos, end - pos);
    pos = end + 1;
    char dev[256], dir[512], type[64];
    if (sscanf(line.c_str(), "%255s %511s %63s", dev, dir, type) == 3 && strcmp(type, "cgroup2") == 0)
      return dir;
  }
  return "";
}

inline bool write_text(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A cgroup v2 subtree of the test's own. ok() is false (with why()) when the kernel offers none.
class CgroupSandbox {
 public:
  CgroupSandbox() {
    if (!is_root()) {
      why_ = "needs root to create cgroups";
      return;
    }
    mount_ = cgroup2_mount();
    if (mount_.empty()) {
      why_ = "no cgroup2 mount in /proc/mounts";
      return;
    }
    static std::atomic<int> counter{0};
    path_ = mount_ + "/tidyd-test-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (::mkdir(path_.c_str(), 0755) != 0) {
      why_ = "cannot create " + path_ + ": " + strerror(errno);
      path_.clear();
      return;
    }
    if (!exists(path_ + "/cgroup.procs") || !exists(path_ + "/cgroup.events")) {
      why_ = "the cgroup2 mount has no cgroup.events (kernel without the v2 freezer)";
      remove_tree(path_);
      path_.clear();
      return;
    }
    if (!exists(path_ + "/cgroup.freeze")) why_ = "no cgroup.freeze (kernel older than 5.2)";
  }
  ~CgroupSandbox() {
    if (!path_.empty()) remove_tree(path_);
  }
  CgroupSandbox(const CgroupSandbox&) = delete;
  CgroupSandbox& operator=(const CgroupSandbox&) = delete;

  bool ok() const { return !path_.empty() && why_.empty(); }
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }
  const std::string& mount() const { return mount_; }

  // Removes a group and its children bottom-up; processes still inside are moved to the
  // sandbox's parent first (only the test's own are ever inside).
  void remove_tree(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d) {
      std::vector<std::string> subs;
      while (dirent* e = ::readdir(d))
        if (e->d_type == DT_DIR && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
          subs.push_back(dir + "/" + e->d_name);
      ::closedir(d);
      for (auto& s : subs) remove_tree(s);
    }
    write_text(dir + "/cgroup.freeze", "0\n");
    std::string procs = read_file(dir + "/cgroup.procs");
    size_t p = 0;
    while (p < procs.size()) {
      size_t e = procs.find('\n', p);
      if (e == std::string::npos) e = procs.size();
      std::string pid = procs.substr(p, e - p);
      if (!pid.empty()) write_text(mount_ + "/cgroup.procs", pid + "\n");
      p = e + 1;
    }
    for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  std::string mount_, path_, why_;
};

// One started test process: a real child running /bin/sleep under its app uid, whose command
// line begins with the chosen name (as an Android app's process name).
struct TestProcess {
  int pid = -1;
  int uid = 0;
  std::string name;
};

// A simulated device with the sandbox at /sys/fs/cgroup (apps root "/sys/fs/cgroup/apps", freezer
// root "/sys/fs/cgroup") and the test's children. The children are killed on destruction.
class MemoryDevice {
 public:
  explicit MemoryDevice(std::vector<std::string> options = {}) : dev_(with_memory(options)) {
    if (!sandbox_.ok()) return;
    std::string cg = dev_.host("/sys/fs/cgroup");
    make_dirs(dev_.host("/sys/fs"));
    ::rmdir(cg.c_str());
    if (::symlink(sandbox_.path().c_str(), cg.c_str()) != 0) return;
    ::mkdir((sandbox_.path() + "/apps").c_str(), 0755);
    linked_ = true;
  }
  ~MemoryDevice() {
    for (auto& p : procs_) {
      ::kill(p.pid, SIGKILL);
      ::waitpid(p.pid, nullptr, 0);
    }
  }

  // Skip reason, "" when the device is usable.
  std::string skip_reason() const {
    if (!sandbox_.ok()) return sandbox_.why().empty() ? "no cgroup sandbox" : sandbox_.why();
    if (!linked_) return "cannot link the cgroup sandbox into the device";
    return "";
  }
  SimDevice& dev() { return dev_; }
  CgroupSandbox& sandbox() { return sandbox_; }
  std::string apps_root() const { return sandbox_.path() + "/apps"; }
  std::string uid_dir(int uid) const { return apps_root() + "/uid_" + std::to_string(uid); }

  // Starts a process of `uid` at `oom` named `name`, placed in uid_<uid>/pid_<pid> (or in the uid
  // group itself when `pid_group` is false). pid -1 on failure.
  TestProcess start(int uid, int oom, const std::string& name, bool pid_group = true,
                    const std::string& program = "/bin/sleep") {
    TestProcess t;
    t.uid = uid;
    t.name = name;
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return t;
    pid_t pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(gate[1]);
      if (::read(gate[0], &c, 1) != 1) _exit(1);
      std::string oom_text = std::to_string(oom) + "\n";
      int fd = ::open("/proc/self/oom_score_adj", O_WRONLY);
      if (fd >= 0) {
        (void)!::write(fd, oom_text.data(), oom_text.size());
        ::close(fd);
      }
      if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(1);
      ::execl(program.c_str(), name.c_str(), "100000", static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(gate[0]);
    if (pid < 0) {
      ::close(gate[1]);
      return t;
    }
    t.pid = pid;
    procs_.push_back(t);
    place(pid, uid, pid_group);
    (void)!::write(gate[1], "x", 1);
    ::close(gate[1]);
    // Wait for the exec (the command line and the owner change with it).
    for (int i = 0; i < 2000 && !read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with(name); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return t;
  }

  // Moves a pid into uid_<uid>/pid_<pid> (or uid_<uid>).
  bool place(int pid, int uid, bool pid_group = true) {
    std::string dir = uid_dir(uid);
    ::mkdir(dir.c_str(), 0755);
    if (pid_group) {
      dir += "/pid_" + std::to_string(pid);
      ::mkdir(dir.c_str(), 0755);
    }
    return write_text(dir + "/cgroup.procs", std::to_string(pid) + "\n");
  }

  void kill(const TestProcess& p) {
    ::kill(p.pid, SIGKILL);
    ::waitpid(p.pid, nullptr, 0);
  }

  // Rewrites the simulated top-app list.
  void set_top_app(const std::vector<int>& pids) {
    std::string text;
    for (int p : pids) text += std::to_string(p) + "\n";
    write_file(dev_.host("/dev/cpuset/top-app/cgroup.procs"), text);
  }

  // The v2 group of a pid as a host path ("" when unknown).
  std::string group_of(int pid) const {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cgroup");
    size_t p = text.find("0::");
    if (p == std::string::npos) return "";
    size_t e = text.find('\n', p);
    return sandbox_.mount() + text.substr(p + 3, e == std::string::npos ? std::string::npos : e - p - 3);
  }
  // The pid's group says "frozen 1" in its cgroup.events. The kernel freezes a process moved
  // into a frozen group asynchronously, so a group asked to freeze is given time to settle.
  bool frozen(int pid) const {
    std::string g = group_of(pid);
    if (g.empty()) return false;
    bool wanted = read_file(g + "/cgroup.freeze").starts_with("1");
    for (int i = 0; i < 2000; ++i) {
      if (read_file(g + "/cgroup.events").find("frozen 1") != std::string::npos) return true;
      if (!wanted) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  static std::vector<std::string> with_memory(std::vector<std::string> options) {
    options.push_back("--memory");
    return options;
  }

  CgroupSandbox sandbox_;
  SimDevice dev_;
  bool linked_ = false;
  std::vector<TestProcess> procs_;
};

// A stand-in /proc in a temporary directory, for the readers that take a /proc descriptor: each
// pid is a directory owned by its uid (chowned when root) holding the files a test writes.
class FakeProc {
 public:
  FakeProc() { fd_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
  ~FakeProc() {
    if (fd_ >= 0) ::close(fd_);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;
  int fd() const { return fd_; }
  // A process directory with its owner and an oom_score_adj (none when `oom` is empty).
  void add(int pid, int uid, std::string_view oom) {
    std::string d = dir_ / std::to_string(pid);
    make_dirs(d);
    if (!oom.empty()) write_file(d + "/oom_score_adj", oom);
    if (is_root()) (void)!::chown(d.c_str(), uid, uid);
  }
  void write(int pid, const std::string& file, std::string_view text) {
    write_file(dir_ / (std::to_string(pid) + "/" + file), text);
  }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// Forgets the process-wide state of memory management, on construction and destruction (declare
// it after the device, so that it runs while the device still exists).
struct FreshMemoryState {
  FreshMemoryState() { reset(); }
  ~FreshMemoryState() { reset(); }
  static void reset() {
    Freezer::instance().reset_for_test();
    foreground::reset_for_test();
    protected_uids::reset_for_test();
    process_table::reset_for_test();
    g_freeze_mode.store(false);
    g_warmup_on.store(false);
    set_foreground_hooks({});
    log_reset_for_test();
  }
};

// The fake listener library, loaded as the daemon loads it, and its test controls.
class FakeListener {
 public:
  FakeListener() {
    platform_library::set_search_dir(TIDYD_FAKE_LIB_DIR);
    lib_ = platform_library::open("libandroid.so");
    set_ = lib_.function<void (*)(uint32_t, int32_t)>("tidyd_fake_set_importance");
    deliver_ = lib_.function<int (*)(uint32_t, int32_t)>("tidyd_fake_deliver");
    cutpoint_ = lib_.function<int32_t (*)()>("tidyd_fake_listener_cutpoint");
    cookie_ = lib_.function<void* (*)()>("tidyd_fake_listener_cookie");
    if (auto reset = lib_.function<void (*)()>("tidyd_fake_reset")) reset();
  }
  ~FakeListener() {
    foreground::unregister_importance_listener();
    platform_library::set_search_dir("");
  }
  bool ok() const { return set_ && deliver_ && cutpoint_ && cookie_; }
  void set(int uid, int importance) { set_(uid, importance); }
  bool deliver(int uid, int importance) { return deliver_(uid, importance) == 1; }
  int cutpoint() { return cutpoint_(); }
  void* cookie() { return cookie_(); }

 private:
  platform_library::Library lib_;
  void (*set_)(uint32_t, int32_t) = nullptr;
  int (*deliver_)(uint32_t, int32_t) = nullptr;
  int32_t (*cutpoint_)() = nullptr;
  void* (*cookie_)() = nullptr;
};

#define TIDYD_SKIP_WITHOUT(device)                          \
  do {                                                      \
    std::string why_ = (device).skip_reason();              \
    if (!why_.empty()) GTEST_SKIP() << why_;                \
  } while (0)

}  // namespace tidyd::test
