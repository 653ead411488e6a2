// The release zips: their layout and binaries, and on the simulated device the install through
// each root manager, the daemon's start at late start, an upgrade over a running daemon, an
// install the daemon asks for itself, the refusal of a zip that does not fit, and the uninstall.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// The status stays -1 until a command has been run.
struct Shell {
  int status = -1;
  std::string out;
};

// A shell command line with its standard output and error captured.
Shell run(const std::string& cmd) {
  TempDir tmp;
  Shell r;
  // The redirection is added to the end of the text, so in a chain or pipeline it applies to the
  // last command. The output has to be read before tmp removes its directory on return.
  r.status = sh(cmd + " >'" + (tmp / "out") + "' 2>&1");
  r.out = read_file(tmp / "out");
  return r;
}

bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Reads one KEY=value line of the VERSION file; a missing key gives an empty string. Searching
// with the "=" keeps "version" from matching "versionCode=".
std::string version_field(std::string_view key) {
  std::string text = read_file(source_dir() + "/VERSION");
  size_t at = text.find(std::string(key) + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 1;
  // Without a final newline find returns npos, and the huge length that results makes substr take
  // the rest of the text.
  return text.substr(at, text.find('\n', at) - at);
}

std::string zip_path(std::string_view abi) {
  return std::string(TIDYD_RELEASE_ZIPS) + "/tidyd-" + version_field("version") + "-" + std::string(abi) + ".zip";
}

TEST(ReleaseZip, HoldsTheModuleAndOneStaticStrippedBinary) {
  struct Case {
    const char* abi;
    const char* manager_arch;
    const char* elf;
  } cases[] = {{"arm64-v8a", "arm64", "ARM aarch64"}, {"x86_64", "x64", "x86-64"}};
  // The web page is optional: the zip must contain it exactly when the source tree does.
  const bool web = exists(source_dir() + "/module/webroot/index.html");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.abi);
    const std::string zip = zip_path(c.abi);
    ASSERT_TRUE(exists(zip)) << zip;
    Shell list = run("unzip -Z1 '" + zip + "'");
    ASSERT_EQ(list.status, 0);
    // A newline in front of the list lets the first entry match like the others, as a whole line,
    // so "x/module.prop" would not pass for "module.prop".
    for (const char* entry : {"module.prop", "customize.sh", "service.sh", "uninstall.sh", "action.sh",
                              "META-INF/com/google/android/update-binary",
                              "META-INF/com/google/android/updater-script", "system/bin/tidyd"})
      EXPECT_TRUE(has("\n" + list.out, std::string("\n") + entry + "\n")) << entry;
    EXPECT_EQ(has(list.out, "webroot/index.html"), web);

    TempDir tmp;
    ASSERT_EQ(sh("cd '" + tmp.path() + "' && unzip -q '" + zip + "'"), 0);
    Shell file = run("file -b '" + (tmp / "system/bin/tidyd") + "'");
    EXPECT_TRUE(has(file.out, c.elf)) << file.out;
    EXPECT_TRUE(has(file.out, "statically linked")) << file.out;
    // The comma matters: a binary with symbols is reported as ", not stripped", which does not
    // contain ", stripped".
    EXPECT_TRUE(has(file.out, ", stripped")) << file.out;
    const std::string prop = read_file(tmp / "module.prop");
    // The first three lines are compared with their values; for the author, name and description
    // it is enough that the field is there.
    for (std::string line : {std::string("id=tidyd"), "version=" + version_field("version"),
                             "versionCode=" + version_field("versionCode"), std::string("author="),
                             std::string("name="), std::string("description=")})
      EXPECT_TRUE(has("\n" + prop, "\n" + line)) << line;
    // The install script must carry the root manager's name for the architecture, which differs
    // from the one in the zip's name: arm64 for arm64-v8a, x64 for x86_64.
    EXPECT_TRUE(has(read_file(tmp / "customize.sh"), std::string("\nTIDYD_ARCH=") + c.manager_arch + "\n"));
    EXPECT_EQ(read_file(tmp / "META-INF/com/google/android/updater-script"), "#MAGISK\n");
  }
}

// A simulated device with a root manager, on which the x86_64 module is installed and run.
class ModuleDevice {
 public:
  explicit ModuleDevice(const std::string& manager = "kernelsu") : dev({"--root-manager=" + manager}), d(dev) {
    make_dirs(dev.host("/data/local/tmp"));
  }
  ~ModuleDevice() {
    // A daemon a failed test left running: only this device's.
    pid_t pid = daemon_pid();
    // The number in the lock file may be stale and belong to another process by now, so the
    // command line has to name this device's directory before the kill.
    if (pid > 0 && has(read_file("/proc/" + std::to_string(pid) + "/cmdline"), dev.dir())) kill(pid, SIGKILL);
  }

  // The manager's install command on a zip copied onto the device.
  Shell install(const std::vector<std::string>& manager, std::string_view abi = "x86_64") {
    std::string on_device = "/data/local/tmp/tidyd-" + std::string(abi) + ".zip";
    sh("cp '" + zip_path(abi) + "' '" + dev.host(on_device) + "'");
    // The manager is started by its path on the host, but the zip is passed by its path on the
    // device, as a user would give it.
    std::string cmd = "cd '" + dev.dir() + "' && " + d.env_prefix() + " '" + dev.host(manager[0]) + "'";
    for (size_t i = 1; i < manager.size(); ++i) cmd += " " + manager[i];
    return run(cmd + " " + on_device);
  }
  Shell script(std::string_view name) {
    // Started from the root directory, so a script that relied on its own directory being the
    // current one would fail.
    return run("cd / && " + d.env_prefix() + " sh '" + dev.host("/data/adb/modules/tidyd/") + std::string(name) + "'");
  }
  // Gives -1 for an empty lock file, which gone() accepts as no daemon and the destructor leaves
  // alone.
  pid_t daemon_pid() const {
    std::string s = read_file(dev.host("/data/adb/tidyd/tidyd.lock"));
    return s.empty() ? -1 : static_cast<pid_t>(std::atoi(s.c_str()));
  }
  bool pings() const {
    // Up to 200 tries with 50 ms between them, so at least 10 s for the daemon to come up.
    for (int i = 0; i < 200; ++i) {
      if (d.client("PING\n").out == "PONG\n") return true;
      usleep(50000);
    }
    return false;
  }
  static bool gone(pid_t pid) {
    for (int i = 0; i < 400 && pid > 0; ++i) {
      // A dead process that its parent has not reaped still answers kill(pid, 0), so state Z
      // counts as gone too. The state follows the closing bracket of the process name in the stat
      // file.
      if (kill(pid, 0) != 0 || has(read_file("/proc/" + std::to_string(pid) + "/stat"), ") Z ")) return true;
      usleep(50000);
    }
    return pid <= 0;
  }

  // The order of these two matters: d is built from dev, so dev has to be constructed first and
  // destroyed last.
  SimDevice dev;
  DaemonProcess d;
};

const std::vector<std::string> kKsud = {"/data/adb/ksud", "module", "install"};

TEST(ModuleInstall, EachManagerInstallsItAndServiceStartsTheDaemon) {
  struct Case {
    const char* manager;
    std::vector<std::string> install;
    bool first_install;  // no data directory yet
  } cases[] = {{"kernelsu", kKsud, false},
               {"apatch", {"/data/adb/ap/bin/apd", "module", "install"}, false},
               {"magisk", {"/system/bin/magisk", "--install-module"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager);
    ModuleDevice m(c.manager);
    // The simulated device comes with a data directory, so it is removed to reach the installer's
    // path for a first install.
    if (c.first_install) sh("rm -rf '" + m.dev.host("/data/adb/tidyd") + "'");
    Shell in = m.install(c.install);
    ASSERT_EQ(in.status, 0) << in.out;
    EXPECT_TRUE(has(in.out, "- Done")) << in.out;
    EXPECT_TRUE(has(in.out, c.first_install ? "- Creating /data/adb/tidyd/" : "- Keeping /data/adb/tidyd/")) << in.out;
    const std::string mod = m.dev.host("/data/adb/modules/tidyd");
    EXPECT_EQ(access((mod + "/system/bin/tidyd").c_str(), X_OK), 0);
    // The install script and the staging directory belong to the installation and must not stay
    // behind in the finished module.
    EXPECT_FALSE(exists(mod + "/customize.sh"));
    EXPECT_FALSE(exists(m.dev.host("/data/adb/modules_update/tidyd")));

    ASSERT_EQ(m.script("service.sh").status, 0);
    ASSERT_TRUE(m.pings()) << read_file(m.dev.host("/data/adb/tidyd/service.log"));
    const pid_t pid = m.daemon_pid();
    EXPECT_EQ(m.script("service.sh").status, 0);  // a second late start leaves it alone
    // The same pid shows that the second start neither replaced nor restarted the daemon.
    EXPECT_EQ(m.daemon_pid(), pid);
  }
}

TEST(ModuleInstall, ActionRunsEveryTaskAndUninstallStopsTheDaemonAndRemovesItsData) {
  ModuleDevice m;
  ASSERT_EQ(m.install(kKsud).status, 0);
  ASSERT_EQ(m.script("service.sh").status, 0);
  ASSERT_TRUE(m.pings());
  Shell action = m.script("action.sh");
  EXPECT_EQ(action.status, 0);
  EXPECT_TRUE(has(action.out, "QUEUED_ALL")) << action.out;

  // Read before the uninstall, because the lock file goes away with the data directory.
  const pid_t pid = m.daemon_pid();
  // Created here so that its absence afterwards shows a removal; the data folder beside it must
  // survive.
  make_dirs(m.dev.host("/data/media/0/Android/.tidyd-recycle"));
  Shell un = m.script("uninstall.sh");
  EXPECT_EQ(un.status, 0) << un.out;
  EXPECT_TRUE(ModuleDevice::gone(pid));
  EXPECT_FALSE(exists(m.dev.host("/data/adb/tidyd")));
  EXPECT_FALSE(exists(m.dev.host("/data/media/0/Android/.tidyd-recycle")));
  EXPECT_TRUE(exists(m.dev.host("/data/media/0/Android/data")));
}

// The user's files: settings and rules of their own, statistics and a file in the recycle bin.
struct UserFiles {
  static constexpr const char* kJunk = "/data/media/0/Android/data/com.example.notes/files/trace1.log";
  // Returns nothing because gtest's ASSERT macros can only be used in functions returning void.
  static void make(ModuleDevice& m) {
    write_file(m.dev.host(kJunk), "junk");
    // The package's empty cache folder would be a second item in the bin.
    sh("rm -rf '" + m.dev.host("/data/media/0/Android/data/com.example.notes/cache") + "'");
    ASSERT_EQ(m.d.client("SET 回收站 1\nRUN regular\n").out, "UPDATED\nQUEUED\n");
    // "QUEUED" only confirms the request, so the file is watched for up to 20 s until the task has
    // moved it away.
    for (int i = 0; i < 400 && exists(m.dev.host(kJunk)); ++i) usleep(50000);
    ASSERT_FALSE(exists(m.dev.host(kJunk)));
  }
  // Joins the files under their names into one text, so a single comparison covers them and a
  // failure shows which one changed.
  static std::string snapshot(const ModuleDevice& m) {
    std::string s;
    for (const char* f : {"/data/adb/tidyd/settings.conf", "/data/adb/tidyd/rules.txt", "/data/adb/tidyd/exclude.txt",
                          "/data/adb/tidyd/stats"})
      s += std::string(f) + ":\n" + read_file(m.dev.host(f)) + "\n";
    return s;
  }
  static void check_kept(ModuleDevice& m, const std::string& before) {
    EXPECT_EQ(snapshot(m), before);
    // One item restored: the junk file, which shows that the recycle bin and its records outlived
    // the upgrade.
    EXPECT_EQ(m.d.client("RECYCLE_RESTORE com.example.notes\n").out, "OK 1 0\n");
    EXPECT_EQ(read_file(m.dev.host(kJunk)), "junk");
  }
};

TEST(ModuleUpgrade, OverARunningDaemonStopsItFirstAndKeepsTheUsersFiles) {
  ModuleDevice m;
  ASSERT_EQ(m.install(kKsud).status, 0);
  ASSERT_EQ(m.script("service.sh").status, 0);
  ASSERT_TRUE(m.pings());
  UserFiles::make(m);
  // Written after the cleaning run, which therefore still used the installed rules, and before the
  // snapshot, which has to include them.
  write_file(m.dev.host("/data/adb/tidyd/rules.txt"), "# my own rules\n/data/media/0/Download/*.tmp\n");
  const std::string before = UserFiles::snapshot(m);
  const pid_t old_pid = m.daemon_pid();

  Shell up = m.install(kKsud);
  ASSERT_EQ(up.status, 0) << up.out;
  EXPECT_TRUE(has(up.out, "Stopping the running daemon")) << up.out;
  EXPECT_TRUE(has(up.out, "Keeping")) << up.out;
  EXPECT_TRUE(ModuleDevice::gone(old_pid));
  // No service.sh in between: the installer itself has to start the new daemon after stopping the
  // old one.
  ASSERT_TRUE(m.pings());
  EXPECT_NE(m.daemon_pid(), old_pid);
  UserFiles::check_kept(m, before);
}

TEST(ModuleUpgrade, AnInstallTheDaemonAsksForIsAnsweredThenHandedOver) {
  ModuleDevice m;
  ASSERT_EQ(m.install(kKsud).status, 0);
  ASSERT_EQ(m.script("service.sh").status, 0);
  ASSERT_TRUE(m.pings());
  UserFiles::make(m);
  const std::string before = UserFiles::snapshot(m);
  const pid_t old_pid = m.daemon_pid();
  sh("cp '" + zip_path("x86_64") + "' '" + m.dev.host("/data/local/tmp/update.zip") + "'");

  // The answer has to arrive although the install it announces ends the very daemon that sends it.
  EXPECT_EQ(m.d.client("APPLY /data/local/tmp/update.zip\n").out, "OK\n");
  EXPECT_TRUE(ModuleDevice::gone(old_pid));
  ASSERT_TRUE(m.pings());
  // A new pid tells the replacement from the old daemon still answering.
  EXPECT_NE(m.daemon_pid(), old_pid);
  EXPECT_TRUE(exists(m.dev.host("/data/adb/modules/tidyd/system/bin/tidyd")));
  UserFiles::check_kept(m, before);
}

TEST(ModuleInstall, AZipThatDoesNotFitAbortsBeforeTouchingAnything) {
  struct Case {
    const char* what;
    const char* abi;
    const char* api;
    const char* message;
  } cases[] = {{"another architecture", "arm64-v8a", nullptr, "This zip is for arm64 devices, this one is x64"},
               {"an older Android", "x86_64", "28", "Android API 28 is too old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ModuleDevice m;
    // A fitting install and a running daemon come first, so there is something that the refused
    // zip could damage.
    ASSERT_EQ(m.install(kKsud).status, 0);
    ASSERT_EQ(m.script("service.sh").status, 0);
    ASSERT_TRUE(m.pings());
    const pid_t pid = m.daemon_pid();
    write_file(m.dev.host("/data/adb/tidyd/rules.txt"), "# mine\n");
    // The running daemon keeps writing its logs and the module's summary line: the rest must stay.
    const std::string listing = "cd '" + m.dev.host("/data/adb") +
                                "' && find modules tidyd/*.conf tidyd/*.txt -type f ! -name module.prop | sort | xargs md5sum";
    const std::string before = run(listing).out;
    // Set after the first install, which would otherwise be refused as well. A null value leaves
    // the device's API level as it is.
    if (c.api) write_file(m.dev.dir() + "/fixtures/api", c.api);

    Shell in = m.install(kKsud, c.abi);
    EXPECT_NE(in.status, 0);
    EXPECT_TRUE(has(in.out, c.message)) << in.out;
    EXPECT_TRUE(has(in.out, "nothing was changed")) << in.out;
    EXPECT_EQ(run(listing).out, before);
    // Signal 0 delivers nothing and just asks whether the process exists.
    EXPECT_EQ(kill(pid, 0), 0);  // still running
    EXPECT_FALSE(exists(m.dev.host("/data/adb/modules_update/tidyd")));
  }
}

}  // namespace
}  // namespace tidyd::test
