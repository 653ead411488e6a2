// Every fixed path and name of the daemon, and the one mapping from device paths to host paths.
//
// The daemon works with device paths everywhere (what a rule says, what a log line shows). Only at
// the system-call boundary is a device path turned into a host path, by `host()`. Without
// TIDYD_ROOT the two are the same (a real device); with TIDYD_ROOT=DIR every absolute device path
// lives under DIR, the kernel trees and the Android tools included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tidyd::paths {

// --- The daemon's own files -------------------------------------------------------------------
inline constexpr std::string_view kDataDir = "/data/adb/tidyd";
inline constexpr std::string_view kLockFile = "/data/adb/tidyd/tidyd.lock";
inline constexpr std::string_view kMainLog = "/data/adb/tidyd/log.md";
inline constexpr std::string_view kCrashLog = "/data/adb/tidyd/crash.md";
inline constexpr std::string_view kFeatureLog = "/data/adb/tidyd/feature.log";
// Older releases wrote the feature log under this name; it is renamed once.
inline constexpr std::string_view kOldFeatureLog = "/data/adb/tidyd/function.log";
// Lines beginning with this seven-byte prefix go to the feature log (memory management's own
// start, reload and stop lines use it).
inline constexpr std::string_view kFeatureLogPrefix = "内存:";
static_assert(kFeatureLogPrefix.size() == 7);
inline constexpr std::string_view kStatsFile = "/data/adb/tidyd/stats";
inline constexpr std::string_view kMainSettings = "/data/adb/tidyd/settings.conf";
inline constexpr std::string_view kSuppressSettings = "/data/adb/tidyd/suppress.conf";
inline constexpr std::string_view kOptimizeSettings = "/data/adb/tidyd/optimize.conf";
inline constexpr std::string_view kRedirectSettings = "/data/adb/tidyd/redirect.conf";
inline constexpr std::string_view kCompileSettings = "/data/adb/tidyd/compile.conf";
inline constexpr std::string_view kRulesFile = "/data/adb/tidyd/rules.txt";
inline constexpr std::string_view kExcludeFile = "/data/adb/tidyd/exclude.txt";
inline constexpr std::string_view kClassifyRules = "/data/adb/tidyd/文件归类.md";
inline constexpr std::string_view kMediaScanFile = "/data/adb/tidyd/media_scan.md";
inline constexpr std::string_view kMediaDelFile = "/data/adb/tidyd/media_del.md";
// Before the notification switch moved into the main settings it lived in a file of its own.
inline constexpr std::string_view kOldNotifyFile = "/data/adb/tidyd/notify.conf";
inline constexpr std::string_view kRecycleDir = "/data/adb/tidyd/recycle";
inline constexpr std::string_view kRecycleDb = "/data/adb/tidyd/recycle.db";
// The bin keeps a store per encryption domain, so that moving an entry in stays a rename: shared
// storage of user N in kMediaPrefix/N/kSharedRecycleDir (hidden from apps and, by a .nomedia, from
// the media scanner), credential-encrypted app data in kCeRecycleBase/N/kAppRecycleDir,
// device-encrypted in kDeRecycleBase/N/kAppRecycleDir. Everything else goes to kRecycleDir. A
// domain store is made only inside a domain folder that exists (kSharedRecycleParent for storage).
inline constexpr std::string_view kSharedRecycleParent = "Android";
inline constexpr std::string_view kSharedRecycleDir = "Android/.tidyd-recycle";
inline constexpr std::string_view kCeRecycleBase = "/data/misc_ce";
inline constexpr std::string_view kDeRecycleBase = "/data/misc_de";
inline constexpr std::string_view kAppRecycleDir = "tidyd-recycle";
inline constexpr std::string_view kNoMediaFile = ".nomedia";
// A store that cannot be read as a database is renamed to this name plus the time, never deleted.
inline constexpr std::string_view kRecycleDbAsidePrefix = "/data/adb/tidyd/recycle.db.broken-";
// Releases before 2.0 kept the bin beside the module; its entries are moved into kRecycleDir.
inline constexpr std::string_view kOldRecycleDir = "/data/adb/tidyd_recycle";
// One journal file per shard of an open batch: what a batch moved before it could commit.
inline constexpr std::string_view kRecycleJournalDir = "/data/adb/tidyd/recycle.pending";
// Nothing below the daemon's own directory is ever recycled (nor deleted) by a cleaning run.
inline constexpr std::string_view kRecycleKeepOut = kDataDir;
// Temporary name of a file restored over a smaller one ("<prefix><mono ns>-<counter>").
inline constexpr std::string_view kRestoreTempPrefix = ".tundra-restore-";
inline constexpr std::string_view kInboxMarker = "/data/adb/tidyd/inbox.active";
// The feedback inbox: revisions already shown, and this installation's identifier (32 random hex
// digits made once, kept across restarts and upgrades).
inline constexpr std::string_view kInboxSeenFile = "/data/adb/tidyd/inbox.seen";
inline constexpr std::string_view kInstallIdFile = "/data/adb/tidyd/install.id";
// The developers' inbox service: settings of the deployment. TIDYD_INBOX_ADDRESS, _PORT, _PIN and
// _TLS_PORT override the address, the port, the pin and one more TLS port (the test service).
inline constexpr std::string_view kInboxHost = "inbox.tidyd.app";
inline constexpr std::string_view kInboxAddress = "198.51.100.24";
inline constexpr int kInboxPort = 443;
inline constexpr std::string_view kInboxPath = "/v1/inbox?install=";
inline constexpr std::string_view kInboxExtraHeader = "X-Tidyd-Client: daemon/1";
// SHA-256 of the service certificate's public key (DER SubjectPublicKeyInfo), in hex.
inline constexpr std::string_view kInboxPin = "5b0c6a1e4f2d9c8b7a6e5d4c3b2a19087f6e5d4c3b2a1908f7e6d5c4b3a29180";
// RFC 7050: resolving this name over IPv6-only networks reveals the NAT64 prefix.
inline constexpr std::string_view kNat64DiscoveryName = "ipv4only.arpa.";
// The TLS libraries, loaded at run time by their usual sonames (Debian, then Android).
inline constexpr const char* kLibSslNames[] = {"libssl.so.3", "libssl.so.1.1", "libssl.so"};
inline constexpr const char* kLibCryptoNames[] = {"libcrypto.so.3", "libcrypto.so.1.1", "libcrypto.so"};
inline constexpr std::string_view kLogoImage = "/data/adb/tidyd/logo.png";
inline constexpr std::string_view kBackgroundImage = "/data/adb/tidyd/background.png";
inline constexpr std::string_view kAvatarImage = "/data/adb/tidyd/avatar.webp";
inline constexpr std::string_view kFeedbackDraft = "/data/adb/tidyd/feedback.md";
inline constexpr std::string_view kLicenseFile = "/data/adb/modules/tidyd/LICENSE.txt";
inline constexpr std::string_view kDonateWxPng = "/data/adb/modules/tidyd/wx.png";
inline constexpr std::string_view kDonateZfbPng = "/data/adb/modules/tidyd/zfb.png";
inline constexpr std::string_view kDonateWxJpg = "/data/adb/modules/tidyd/wx.jpg";
inline constexpr std::string_view kDonateZfbJpg = "/data/adb/modules/tidyd/zfb.jpg";
// Suffix of the temporary file of an atomic replacement (mkostemp wants six X at the end).
inline constexpr std::string_view kTempSuffix = ".tidyd-XXXXXX";

// The root module's description file; its description= line carries the one-line summary.
inline constexpr std::string_view kModuleProp = "/data/adb/modules/tidyd/module.prop";
inline constexpr std::string_view kSummaryKey = "description=";
inline constexpr std::string_view kSummaryItemSep = " | ";
inline constexpr std::string_view kSummaryValueSep = ": ";
inline constexpr std::string_view kProcessLabel = "冻结进程";  // summary label of "process"
inline constexpr std::string_view kLastRunPrefix = "last_run_";

// --- Control endpoints ------------------------------------------------------------------------
inline constexpr std::string_view kSocketDir = "/dev/socket";
inline constexpr std::string_view kSocketPath = "/dev/socket/tidyd";
inline constexpr std::string_view kAbstractName = "tidyd";
inline constexpr uint16_t kTcpPort = 29999;
inline constexpr std::string_view kClientWord = "client";

// --- The companion app ------------------------------------------------------------------------
inline constexpr std::string_view kCompanionPackage = "io.tidyd.companion";
inline constexpr std::string_view kCompanionDataDirs[4] = {
    "/data/user_de/0/io.tidyd.companion",
    "/data/user/0/io.tidyd.companion",
    "/data/data/io.tidyd.companion",
    "/data/media/0/Android/data/io.tidyd.companion",
};
inline constexpr std::string_view kCompanionReceiver = "io.tidyd.companion/.EventReceiver";
inline constexpr std::string_view kCompanionActivity = "io.tidyd.companion/.MainActivity";
// Bringing the app up: first a transparent activity that finishes at once (a root shell may
// start activities from the background), then the app's foreground service.
inline constexpr std::string_view kCompanionWakeActivity = "io.tidyd.companion/.WakeActivity";
inline constexpr std::string_view kCompanionService = "io.tidyd.companion/.KeepAliveService";
// Intent flags of the broadcasts: the receiver runs in the foreground (0x10000000), background
// receivers are included (0x01000000), and so are stopped packages (0x20: after a force-stop
// the app receives nothing without it, although am reports success).
inline constexpr std::string_view kBroadcastFlags = "0x11000020";
// The service start of a stopped app needs the same 0x20.
inline constexpr std::string_view kServiceStartFlags = "0x20";
inline constexpr std::string_view kActionNotify = "io.tidyd.companion.NOTIFY";
inline constexpr std::string_view kActionProgress = "io.tidyd.companion.PROGRESS";
inline constexpr std::string_view kActionTaskEvent = "io.tidyd.companion.TASK_EVENT";
// The app is installed when its code directory's base name exists under /data/app or its data dir.
inline constexpr std::string_view kCompanionInstalledPath = "/data/data/io.tidyd.companion";
// The app writes here once it runs (readiness) and drops acknowledgement files here.
inline constexpr std::string_view kCompanionSharedDir = "/data/data/io.tidyd.companion/files/shared";
inline constexpr std::string_view kCompanionAckDir = "/data/data/io.tidyd.companion/files/ack";
inline constexpr std::string_view kAckPrefix = "ack_";
inline constexpr std::string_view kCompanionMarker = "/data/data/io.tidyd.companion/files/shared/stopped";
inline constexpr std::string_view kProgressId = "tidyd-progress";
// Package list the root manager keeps beside its own files (checked before the system's).
inline constexpr std::string_view kFirstPackageList = "/data/adb/tidyd/packages.list";
inline constexpr std::string_view kSystemPackageList = "/data/system/packages.list";
// Last list of installed packages, for when the package manager cannot be asked.
inline constexpr std::string_view kSavedPackageList = "/data/adb/tidyd/installed_packages.txt";
inline constexpr std::string_view kPackageStatesHeader = "PKS\n";  // 4 bytes before the state lines
// Per-user data root: one directory per user id, each holding the packages' data directories.
inline constexpr std::string_view kUserDataRoot = "/data/user";

// --- Boot ----------------------------------------------------------------------------------------
inline constexpr std::string_view kBootProperty = "sys.boot_completed";
// Shared storage is usable once the primary user's media directory has an Android folder.
inline constexpr std::string_view kBootWaitDir = "/data/media/0";
inline constexpr std::string_view kBootWaitPath = "/data/media/0/Android";
// Where the simulated device's getprop and setprop keep one file per property.
inline constexpr std::string_view kPropertyDir = "/dev/__properties__/tidyd";
// The device's own property tools, for a C library without property calls (the static build).
inline constexpr std::string_view kGetprop = "/system/bin/getprop";
inline constexpr std::string_view kSetprop = "/system/bin/setprop";

// --- Android tools ------------------------------------------------------------------------------
inline constexpr std::string_view kAm = "/system/bin/am";
inline constexpr std::string_view kCmd = "/system/bin/cmd";
inline constexpr std::string_view kDumpsys = "/system/bin/dumpsys";
inline constexpr std::string_view kMonkey = "/system/bin/monkey";  // last way to launch the app
inline constexpr std::string_view kPm = "/system/bin/pm";
inline constexpr std::string_view kSm = "/system/bin/sm";  // vold's trim on a phone without fstrim

// --- Root managers ------------------------------------------------------------------------------
// Policy tools, tried in this order: KernelSU (two places), APatch (apd, then an older APatch's
// magiskpolicy), Magisk (two places).
inline constexpr std::string_view kKsudPaths[2] = {"/data/adb/ksud", "/data/adb/ksu/bin/ksud"};
inline constexpr std::string_view kApdPath = "/data/adb/ap/bin/apd";
// Older APatch has no "apd sepolicy" and ships magiskpolicy beside apd.
inline constexpr std::string_view kApatchMagiskPolicyPath = "/data/adb/ap/bin/magiskpolicy";
inline constexpr std::string_view kMagiskPolicyPaths[2] = {"/system/bin/magiskpolicy",
                                                           "/data/adb/magisk/magiskpolicy"};
inline constexpr std::string_view kMagiskPaths[2] = {"/system/bin/magisk", "/data/adb/magisk/magisk"};
inline constexpr std::string_view kUnzip = "/system/bin/unzip";
// APPLY takes paths under this prefix as they are (16 bytes: where adb pushes files to import).
inline constexpr std::string_view kImportPrefix = "/data/local/tmp/";

// --- Secondary settings files -----------------------------------------------------------------
// SECTION_SET names the files by these words.
inline constexpr std::string_view kSectionSuppress = "suppress";
inline constexpr std::string_view kSectionOptimize = "optimize";
inline constexpr std::string_view kSectionRedirect = "redirect";
// Keys of the suppression settings beside "开关", "深度压制" and "压制方式".
inline constexpr std::string_view kSuppressIntervalKey = "检查间隔";  // seconds between kill cycles
inline constexpr std::string_view kSuppressUsedKey = "运存阈值";      // used-memory percent to kill at
inline constexpr std::string_view kSuppressExcludeKey = "排除进程";   // comma list, not settable
inline constexpr std::string_view kSh = "/system/bin/sh";
inline constexpr std::string_view kChildPath = "PATH=/system/bin:/system/xbin:/vendor/bin:/product/bin";
inline constexpr std::string_view kChildAndroidData = "ANDROID_DATA=/data";
inline constexpr std::string_view kChildAndroidRoot = "ANDROID_ROOT=/system";
// Timed and supervised children enter init's mount namespace to see the global mounts.
inline constexpr std::string_view kInitMountNs = "/proc/1/ns/mnt";
// The daemon's own mount table and descriptors (what a directory about to be moved holds).
inline constexpr std::string_view kSelfMountInfo = "/proc/self/mountinfo";
inline constexpr std::string_view kSelfFdDir = "/proc/self/fd";
// The null device is the kernel's everywhere; it is never mapped into a simulated device.
inline constexpr std::string_view kNullDevice = "/dev/null";
inline constexpr std::string_view kDefaultSearchPath = "/system/bin:/system/xbin:/vendor/bin:/vendor/xbin";

// --- Fixed texts of the daemon's own lines --------------------------------------------------
inline constexpr std::string_view kStartLine = "🚀tidyd 已启动";
inline constexpr std::string_view kAlreadyRunningLine = "⚠️tidyd 已有实例在运行，本次启动退出";
inline constexpr std::string_view kShutdownLine = "👋tidyd 收到 SIGTERM，已停止服务";
inline constexpr std::string_view kControlUnavailableTitle = "tidyd";

// --- Storage roots and cleaning -------------------------------------------------------------------
// The canonical storage paths are built on init's view so that a rule, an exclusion and a recycle
// origin agree whatever mount namespace the daemon runs in.
inline constexpr std::string_view kMediaPrefix = "/data/media";           // per-user media dirs
inline constexpr std::string_view kStorageBase = "/proc/1/root/data/media";  // one tree per user
inline constexpr std::string_view kPrimaryRoot = "/proc/1/root/data/media/0";
inline constexpr std::string_view kEmulatedPrefix = "/storage/emulated";  // alias of the base
// Shared storage counts as ready when either of these opens as a directory.
inline constexpr std::string_view kReadyDirs[2] = {"/data/media/0/Android", "/storage/emulated/0/Android"};
inline constexpr std::string_view kNotReadyLine = "⚠️存储尚未就绪，跳过本次清理";
// The in-use measure: used space of the data partition minus what the recycle bin's stores hold,
// so that moving an entry into the bin counts as freed.
inline constexpr std::string_view kUsageFs = "/data";
// A task run outside the daemon's loop that outlives its watchdog leaves this line and exits.
inline constexpr std::string_view kWatchdogFile = "/data/adb/tidyd/crash.md";
inline constexpr std::string_view kWatchdogDefaultName = "清理任务";
inline constexpr std::string_view kWatchdogEnding = "超时，已强制结束\n";
// Cleaning report titles and the lead-ins of its log line and notification.
inline constexpr std::string_view kRegularTitle = "规则垃圾清理";
inline constexpr std::string_view kScanTitle = "碎片清理";
inline constexpr std::string_view kAppDeepTitle = "应用深度清理";
inline constexpr std::string_view kSystemDeepTitle = "系统深度清理";
// Empty files and folders are cleaned below the primary user's shared storage (never the root).
inline constexpr std::string_view kEmptyRoot = kPrimaryRoot;
// A TBS directory locked by this daemon carries this attribute with the one byte 1. A trusted.*
// name: only a process with CAP_SYS_ADMIN can set or read it, so an app cannot forge the lock.
inline constexpr std::string_view kTbsMarkerXattr = "trusted.tidyd.tbs_lock";
inline constexpr std::string_view kTbsPrefix = "app_tbs";
inline constexpr std::string_view kReportLogLead = "✅";
inline constexpr std::string_view kReportLogMiddle = "完成: ";
inline constexpr std::string_view kReportNotifyLead = "已清理 ";

// --- Tasks ---------------------------------------------------------------------------------------
inline constexpr std::string_view kDex2Alias = "compile";
inline constexpr std::string_view kDex2DisplayName = "应用编译";
// Logged by a task this build has no code for ("⚠️", no error word: it goes to the main log,
// where the user looks after starting a task). %s is the display name.
inline constexpr const char* kTaskNotBuiltFormat = "⚠️%s: 此版本无法运行该任务";
// Run identifier: prefix, pid, monotonic start in ns, task identifier, joined by the separator.
inline constexpr std::string_view kRunIdPrefix = "tidyd";
inline constexpr char kRunIdSeparator = '-';
// Task events: one "am broadcast" to the companion app per event, with three string extras.
inline constexpr std::string_view kEventStarted = "task_started";
inline constexpr std::string_view kEventProgress = "task_progress";
inline constexpr std::string_view kEventSucceeded = "task_succeeded";
inline constexpr std::string_view kEventFailed = "task_failed";
inline constexpr std::string_view kEventExtraId = "task_event_id";
inline constexpr std::string_view kEventExtraTitle = "task_title";
inline constexpr std::string_view kEventExtraText = "task_text";
inline constexpr std::string_view kEventStartedText = "任务已开始";
inline constexpr std::string_view kEventProgressPhrase = "正在运行，已用时 ";
inline constexpr std::string_view kEventSuccessPhrase = "已完成，用时 ";
inline constexpr std::string_view kEventFailurePhrase = "未能完成，用时 ";
inline constexpr std::string_view kEventUnderSecond = "不到 1 秒";
inline constexpr std::string_view kEventSecondsUnit = " 秒";
// Title of the greeting posted once the services are up.
inline constexpr std::string_view kGreetingTitle = "tidyd";
inline constexpr std::string_view kGreetingMessage = "Ciallo(∠・ω)⌒☆~";
// Escaped exception of the memory thread (its "异常" files it in the error log).
inline constexpr std::string_view kMemoryThreadCrash = "内存管理线程异常，已退出本次任务";

// --- App databases --------------------------------------------------------------------------------
// Where apps keep SQLite databases: credential-protected data (the /data/data view of user 0 and
// /data/user/<user> of every user; a file reached both ways is kept once), device-protected data
// of every user, and the apps' folders in shared storage. Each is the start of a recursive walk;
// "*" is resolved against directory names.
inline constexpr std::string_view kDatabaseRoots[11] = {
    "/data/data/*/databases",
    "/data/data/*/no_backup",
    "/data/data/*/app_webview",
    "/data/data/*/files",
    "/data/user/*/*/databases",
    "/data/user/*/*/no_backup",
    "/data/user/*/*/app_webview",
    "/data/user/*/*/files",
    "/data/user_de/*/*/databases",
    "/data/user_de/*/*/files",
    "/data/media/*/Android/data/*/files",
};

// SQLite's temporary files (the copy a large VACUUM builds): a device has none of SQLite's
// default places, so the daemon keeps its own on the data partition.
inline constexpr std::string_view kSqliteTempDir = "/data/adb/tidyd/sqlite_tmp";

// --- F2FS data partition --------------------------------------------------------------------------
inline constexpr std::string_view kDataMount = "/data";
// The live mount table: the last /data line gives the mounted device's major:minor and its
// options. TIDYD_MOUNTINFO names a host file read instead (a simulated device's own table; the
// host's /proc is not the device's).
inline constexpr std::string_view kMountInfo = "/proc/self/mountinfo";
inline constexpr std::string_view kMountInfoEnv = "TIDYD_MOUNTINFO";
inline constexpr std::string_view kProcMounts = "/proc/mounts";
// Last resort: the fstab files, named after the hardware ("fstab.qcom", "fstab.gs201", ...).
inline constexpr std::string_view kFstabDirs[3] = {"/vendor/etc", "/odm/etc", "/first_stage_ramdisk"};
inline constexpr std::string_view kFstabPrefix = "fstab.";
// Block devices by number and by name: MAJ:MIN links to the device, dm/name, holders.
inline constexpr std::string_view kSysDevBlock = "/sys/dev/block/";
inline constexpr std::string_view kSysClassBlock = "/sys/class/block/";
// What a run changed (tunables, /data options), written before the first change so that a
// daemon killed mid-run puts it back at its next start.
inline constexpr std::string_view kF2fsSnapshotFile = "/data/adb/tidyd/f2fs_snapshot";
// Names this boot; a snapshot of an earlier boot has nothing left to restore.
inline constexpr std::string_view kBootIdFile = "/proc/sys/kernel/random/boot_id";
// Tunable writes the kernel answers with EAGAIN are tried this many times.
inline constexpr int kF2fsWriteTries = 5;
// When no table names /data: statfs init's view of it, then /data itself.
inline constexpr std::string_view kDataStatfsFallback = "/proc/1/root/data";
// Where the kernel publishes F2FS instances; the second is a vendor's variant (MIFS).
inline constexpr std::string_view kF2fsSysDir = "/sys/fs/f2fs/";
inline constexpr std::string_view kMifsSysDir = "/sys/fs/mifs/";
// Labels of the two count lines (F2FS_COUNTS reply and the status report).
inline constexpr std::string_view kF2fsBlocksLabel = "F2FS_DIRTY_BLOCKS";
inline constexpr std::string_view kF2fsSegmentsLabel = "F2FS_DIRTY_SEGMENTS";
// Summary of an F2FS run ended early by STOP (not a time-out, not the thresholds reached).
inline constexpr std::string_view kF2fsStoppedLead = "⚠️ F2FS脏块清理已停止，";

// --- File classification, media lists and the wyy task ---------------------------------------
// Result paths of the media scan are written in the apps' view of shared storage, so that the
// companion app can open what it shows.
inline constexpr std::string_view kMediaScanShownRoot = "/storage/emulated/0";
inline constexpr std::string_view kClassifyTitle = "\uFE0F文件归类\uFE0F";
inline constexpr std::string_view kClassifyStatsKey = "文件归类";
inline constexpr std::string_view kMediaDeleteTitle = "手动扫描清理";
inline constexpr std::string_view kLogcat = "/system/bin/logcat";
inline constexpr std::string_view kWyyPackage = "com.netease.cloudmusic";
inline constexpr std::string_view kWyyTitle = "网易云音乐";
// The rule list and its mirrors; A8 is the hosting service's content interface, A10 the primary.
inline constexpr std::string_view kWyyAddresses[10] = {
    "https://cdn.jsdelivr.net/gh/tidyd/wyy-rules@main/wyy.txt",
    "https://fastly.jsdelivr.net/gh/tidyd/wyy-rules@main/wyy.txt",
    "https://gcore.jsdelivr.net/gh/tidyd/wyy-rules@main/wyy.txt",
    "https://raw.gitmirror.com/tidyd/wyy-rules/main/wyy.txt",
    "https://ghfast.top/https://raw.githubusercontent.com/tidyd/wyy-rules/main/wyy.txt",
    "https://gitee.com/tidyd/wyy-rules/raw/main/wyy.txt",
    "https://gitlab.com/tidyd/wyy-rules/-/raw/main/wyy.txt",
    "https://api.github.com/repos/tidyd/wyy-rules/contents/wyy.txt",
    "https://codeberg.org/tidyd/wyy-rules/raw/branch/main/wyy.txt",
    "https://raw.githubusercontent.com/tidyd/wyy-rules/main/wyy.txt",
};
inline constexpr std::string_view kWyyRawHeader = "Accept: application/vnd.github.raw";
// Any answer from one of these means the network works.
inline constexpr std::string_view kProbeAddresses[10] = {
    "https://connect.rom.miui.com/generate_204",
    "https://connectivitycheck.platform.hicloud.com/generate_204",
    "https://www.qualcomm.cn/generate_204",
    "https://wifi.vivo.com.cn/generate_204",
    "https://www.baidu.com/",
    "https://www.qq.com/",
    "https://music.163.com/",
    "https://gitee.com/",
    "https://www.google.com/generate_204",
    "https://raw.githubusercontent.com/",
};
// Shipped in case no list can be fetched (expired ones begin with "0").
inline constexpr std::string_view kWyyBuiltinRules[3] = {
    "0orpheus://nm/vip/redeem?channel=tidyd2025",
    "orpheus://nm/vip/redeem?channel=tidyd",
    "https://music.163.com/m/vip?channel=tidyd",
};
inline constexpr std::string_view kCurlLocations[17] = {
    "/system/bin/curl", "/system/xbin/curl", "/system_ext/bin/curl", "/product/bin/curl",
    "/vendor/bin/curl", "/vendor/xbin/curl", "/odm/bin/curl", "/data/adb/ksu/bin/curl",
    "/data/adb/ap/bin/curl", "/data/adb/magisk/curl", "/data/adb/modules/tidyd/bin/curl",
    "/data/local/tmp/curl", "/sbin/curl", "/system/sbin/curl", "/debug_ramdisk/curl",
    "/data/adb/ksu/bin/busybox", "/data/adb/magisk/busybox",
};
inline constexpr std::string_view kWgetLocations[14] = {
    "/system/bin/wget", "/system/xbin/wget", "/system_ext/bin/wget", "/product/bin/wget",
    "/vendor/bin/wget", "/vendor/xbin/wget", "/odm/bin/wget", "/data/adb/ksu/bin/busybox",
    "/data/adb/ap/bin/busybox", "/data/adb/magisk/busybox", "/data/adb/modules/tidyd/bin/wget",
    "/data/local/tmp/wget", "/sbin/wget", "/system/sbin/wget",
};
// A user's own curl, tried first; the search path of the manual lookups.
inline constexpr std::string_view kCurlEnv = "TIDYD_CURL";
inline constexpr std::string_view kSearchPathEnv = "PATH";
inline constexpr std::string_view kCurlName = "curl";
inline constexpr std::string_view kWgetName = "wget";
// Multi-call programs want the applet's name as their first argument.
inline constexpr std::string_view kMultiCallName = "busybox";
// Downloads and probes end here even when the program ignores its own limits.
inline constexpr int kFetchLimitSeconds = 10;
inline constexpr size_t kFetchCap = 262144;

// --- Memory management: suppression, reclaim, warm-up, pressure -------------------------------
inline constexpr std::string_view kProcMeminfo = "/proc/meminfo";
inline constexpr std::string_view kProcUptime = "/proc/uptime";
inline constexpr std::string_view kPressureMemory = "/proc/pressure/memory";
// 150 ms of partial stall within any 1 s window.
inline constexpr std::string_view kPressureTrigger = "some 150000 1000000\n";
inline constexpr std::string_view kCompactMemory = "/proc/sys/vm/compact_memory";
// Kernel compaction first drops clean caches ("3", then "1") and lets compaction move mlocked
// pages too, so that the compaction run finds whole free blocks.
inline constexpr std::string_view kDropCaches = "/proc/sys/vm/drop_caches";
inline constexpr std::string_view kCompactUnevictable = "/proc/sys/vm/compact_unevictable_allowed";
// Per-app memory cgroups: the unified tree (memory.reclaim) and the vendor memcg tree.
inline constexpr std::string_view kAppsCgroupReclaimRoot = "/sys/fs/cgroup/apps";
inline constexpr std::string_view kMemcgAppsRoot = "/dev/memcg/apps";
// Process names memory management never freezes or kills, before the user's own entries:
// telephony, connectivity, media storage, Google services and the companion app.
inline constexpr std::string_view kBuiltinExclusions[11] = {
    "com.android.phone",          "com.android.bluetooth",
    "com.android.nfc",            "com.android.se",
    "android.process.media",      "android.process.acore",
    "com.android.networkstack.process", "com.android.providers.media.module",
    "com.google.android.gms",     "com.google.android.gms.persistent",
    "io.tidyd.companion*",
};
// Feature-log lines of the memory thread (the prefix files them in the feature log) and the title
// of its notifications.
inline constexpr std::string_view kMemoryStartLine = "内存:内存管理已启动";
inline constexpr std::string_view kMemoryReloadLine = "内存:内存管理配置已热重载";
inline constexpr std::string_view kMemoryStopLine = "内存:内存管理已关闭";
inline constexpr std::string_view kMemoryNotifyTitle = "内存管理";
inline constexpr std::string_view kMemoryReloadText = "配置已热重载";
inline constexpr std::string_view kMemoryStopText = "已关闭";
// Title of the kill line (same layout as the freeze line).
inline constexpr std::string_view kKillLineTitle = "进程压制";
// The activity manager as the binder library names it, for its shell commands.
inline constexpr std::string_view kActivityService = "activity";
inline constexpr std::string_view kActivityDescriptor = "android.app.IActivityManager";

// --- Memory management: processes, cgroups, foreground, freezer ---------------------------------
// Where Android keeps the per-app cgroup tree ("uid_N/pid_M"); the first holding a "uid_" entry.
inline constexpr std::string_view kAppsCgroupRoots[4] = {"/sys/fs/cgroup/apps", "/sys/fs/cgroup",
                                                         "/dev/cg2_bpf", "/dev/memcg/apps"};
inline constexpr std::string_view kCgroupRootProcs = "/sys/fs/cgroup/cgroup.procs";
inline constexpr std::string_view kTopAppDir = "/dev/cpuset/top-app";
inline constexpr std::string_view kTopAppProcs = "/dev/cpuset/top-app/cgroup.procs";
// Roots tried for the freezer group, first with cgroup.freeze, then with freezer.state.
inline constexpr std::string_view kFreezerRoots[5] = {"/sys/fs/cgroup", "/dev/cg2_bpf",
                                                      "/dev/freezer/perf", "/dev/freezer",
                                                      "/sys/fs/cgroup/freezer"};
// The freezer group's name; the 13-character marker is how it shows in /proc/PID/cgroup.
inline constexpr std::string_view kFreezerGroupName = "tidyd_freezer";
inline constexpr std::string_view kFreezerMarker = "tidyd_freezer";
static_assert(kFreezerMarker.size() == 13);
// Where releases before this one kept their freezer group: taken over, then removed.
inline constexpr std::string_view kEarlierFreezerGroups[3] = {
    "/dev/freezer/tidyd", "/sys/fs/cgroup/tidyd_frozen", "/dev/cg2_bpf/tidyd_frozen"};
// An app's private data directory (its owner is the app's uid).
inline constexpr std::string_view kPackageDataPrefix = "/data/data/";
// The home-screen role holder and the default keyboard, as the system keeps them for user 0.
inline constexpr std::string_view kRolesFile = "/data/system/users/0/roles.xml";
inline constexpr std::string_view kSecureSettingsFile = "/data/system/users/0/settings_secure.xml";
inline constexpr std::string_view kLauncherFallbacks[5] = {
    "com.miui.home", "com.android.launcher3", "com.google.android.apps.nexuslauncher",
    "com.huawei.android.launcher", "com.oppo.launcher"};
inline constexpr std::string_view kInputMethodFallbacks[5] = {
    "com.google.android.inputmethod.latin", "com.baidu.input_mi", "com.sohu.inputmethod.sogou.xiaomi",
    "com.iflytek.inputmethod.miui", "com.touchtype.swiftkey"};
// System packages that run under app uids and must keep running.
inline constexpr std::string_view kProtectedPackageA = "com.android.systemui";
inline constexpr std::string_view kProtectedPackageB = "com.google.android.gms";
inline constexpr std::string_view kProtectedPackages[8] = {
    "com.google.android.gsf", "com.android.vending", "com.android.providers.media.module",
    "com.google.android.providers.media.module", "com.android.permissioncontroller",
    "com.google.android.permissioncontroller", "com.android.phone", "io.tidyd.companion"};
// Process names holding this are the daemon's own (and its companion app's).
inline constexpr std::string_view kProtectedOwnName = "tidyd";
// The platform libraries: the binder library (its thread pool delivers callbacks) and the one
// with the per-uid importance listener, with the symbols looked up in it.
inline constexpr std::string_view kBinderLibrary = "libbinder_ndk.so";
inline constexpr std::string_view kAndroidLibrary = "libandroid.so";
inline constexpr std::string_view kAndroidLibraryFallback = "libandroid_runtime.so";
inline constexpr const char* kImportanceAddSymbol = "AActivityManager_addUidImportanceListener";
inline constexpr const char* kImportanceRemoveSymbol = "AActivityManager_removeUidImportanceListener";
inline constexpr const char* kImportanceQuerySymbol = "AActivityManager_getUidImportance";
inline constexpr const char* kBinderThreadPoolSymbol = "ABinderProcess_startThreadPool";
// The feature-log line of a freeze: title, name (or the placeholder), separator, MiB, unit.
inline constexpr std::string_view kFreezeLogTitle = "进程冻结";
inline constexpr std::string_view kFreezeNamePlaceholder = "未知进程";
inline constexpr std::string_view kFreezeSizeSeparator = " 内存 ";
inline constexpr std::string_view kFreezeSizeUnit = "MB";

// --- App compilation ------------------------------------------------------------------------------
// One compile at a time across the dex2 task and the background thread: an exclusive flock here.
inline constexpr std::string_view kCompileLockFile = "/data/adb/tidyd/compile.lock";
// The daemon's own low-memory-killer score, held at -1000 while a compile runs.
inline constexpr std::string_view kSelfOomScoreAdj = "/proc/self/oom_score_adj";
// The compiler tuning properties raised while accelerating (threads, nice value, CPU list), and
// the file that keeps their values from before, so that a run that died can still restore them.
inline constexpr std::string_view kCompilerProperties[3] = {
    "dalvik.vm.dex2oat-threads", "dalvik.vm.dex2oat-nice", "dalvik.vm.dex2oat-cpu-set"};
inline constexpr std::string_view kCompilerPropertyBackup = "/data/adb/tidyd/compile_props.bak";
// Processes of the runtime's compiler (a name containing the first also counts, as does one
// ending in the suffix: the ART service daemon).
inline constexpr std::string_view kCompilerProcessNames[4] = {"dex2oat", "dexoptanalyzer", "profman",
                                                              "odrefresh"};
inline constexpr std::string_view kCompilerServiceSuffix = "artd";
// Thread boost: the top-app groups a boosted thread joins (those the device has).
inline constexpr std::string_view kBoostGroupFiles[4] = {
    "/dev/cpuset/top-app/tasks", "/dev/cpuset/top-app/cgroup.procs", "/dev/stune/top-app/tasks",
    "/dev/cpuctl/top-app/tasks"};
// Texts of a compile run: task start line, lead of the notification title and of the summary.
inline constexpr std::string_view kCompileStartLine = "🏔开始应用编译";
inline constexpr std::string_view kCompileTitlePrefix = "应用编译【";
inline constexpr std::string_view kCompileSummaryPrefix = "应用编译【";
// Compiled once after every start with "speed": the companion app, so that its screens open fast.
inline constexpr std::string_view kStartupCompilePackage = "io.tidyd.companion";

// --- Mapping --------------------------------------------------------------------------------------
// The simulated device's root ("" on a real device). Read from TIDYD_ROOT once; `reload_from_env`
// re-reads it (tests and the fuzz target set it after start).
const std::string& root();
void reload_from_env();

// Init's view of the file system: on a simulated device it is DIR itself.
inline constexpr std::string_view kRootView = "/proc/1/root";

// Host path of a device path. Relative paths are left alone (they are relative to the working
// directory, which scripts start at DIR).
std::string host(std::string_view device_path);

// A search path ("a:b:c") with every directory mapped.
std::string host_search_path(std::string_view search_path);

// True when relative paths may be walked: always on a device; under TIDYD_ROOT only while the
// working directory lies inside DIR.
bool relative_walks_allowed();

uint16_t tcp_port();                 // TIDYD_TCP_PORT or kTcpPort
const std::string& abstract_name();  // TIDYD_SOCKET or kAbstractName

}  // namespace tidyd::paths
