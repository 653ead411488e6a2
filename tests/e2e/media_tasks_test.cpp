// Classification, the media scan and the media delete through the real binary: the uploads the
// companion app makes, the RUN requests, and the report read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/daemon_process.h"

namespace tidyd::test {
namespace {

// Uploads an input file, requests the task that reads it and polls the disk for the outcome, three
// times over: classification, duplicate scan, delete. QUEUED only says that the task was accepted,
// hence the polling. The steps build on one another, as the delete removes one of the two copies
// the scan reported.
std::string upload(std::string_view name, std::string_view body) {
  return "UPLOAD " + std::string(name) + " " + std::to_string(body.size()) + "\n" + std::string(body);
}

TEST(MediaTasksDaemon, UploadedRulesAndListsDriveTheTasks) {
  SimDevice dev;
  DaemonProcess d{dev};
  ASSERT_TRUE(d.start());
  std::string sd = dev.host("/data/media/0");
  write_file(sd + "/Download/a.jpg", "a");
  std::string photo(20480, 'p');
  write_file(sd + "/DCIM/Camera/IMG_1.jpg", photo);
  make_dirs(sd + "/Backup");
  write_file(sd + "/Backup/IMG_1.jpg", photo);

  // The classification reads the copy the upload just replaced.
  EXPECT_EQ(d.client(upload("文件归类.md", "/sdcard/Download+*.jpg+/sdcard/Pictures/Sorted\n")).out, "UPDATED\n");
  EXPECT_EQ(d.client("RUN guilei\n").out, "QUEUED\n");
  EXPECT_TRUE(eventually([&] { return exists(sd + "/Pictures/Sorted/a.jpg"); }));

  EXPECT_EQ(d.client(upload("media_scan.md", "KINDS\tDUP\n")).out, "UPDATED\n");
  EXPECT_EQ(d.client("RUN mediascan\n").out, "QUEUED\n");
  // The upload and the report share one file. Without this wait READ_FILE could return the
  // uploaded KINDS line instead of the finished report.
  EXPECT_TRUE(eventually([&] { return read_file(dev.host("/data/adb/tidyd/media_scan.md")).starts_with("STATUS\tdone\n"); }));
  std::string report = d.client("READ_FILE media_scan.md\n").out;
  // The files were written below /data/media/0, but the report names them by their
  // /storage/emulated/0 path.
  EXPECT_NE(report.find("\t/storage/emulated/0/Backup/IMG_1.jpg\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\t/storage/emulated/0/DCIM/Camera/IMG_1.jpg\n"), std::string::npos) << report;

  // Only the first path may be deleted; the other two are the 2 refusals looked for in the log.
  EXPECT_EQ(d.client(upload("media_del.md", "/storage/emulated/0/Backup/IMG_1.jpg\n/data/data\n/\n")).out, "UPDATED\n");
  EXPECT_EQ(d.client("RUN mediadel\n").out, "QUEUED\n");
  EXPECT_TRUE(eventually([&] { return !exists(sd + "/Backup/IMG_1.jpg"); }));
  EXPECT_TRUE(exists(sd + "/DCIM/Camera/IMG_1.jpg"));
  EXPECT_TRUE(exists(dev.host("/data/data")));
  EXPECT_TRUE(eventually([&] { return read_file(dev.host("/data/adb/tidyd/log.md")).find("已拒绝 2 个") != std::string::npos; }));
  EXPECT_EQ(d.stop(), 0);
}

}  // namespace
}  // namespace tidyd::test
