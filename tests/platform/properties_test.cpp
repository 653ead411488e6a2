// The property layer without the C library's property calls (this machine, a static build on a
// phone): reads, writes and waits through the device's getprop and setprop, which the simulated
// device answers the way a phone's do.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/property_tools.h"
#include "platform/properties.h"
#include "support/test_support.h"

namespace tidyd {
namespace {

using test::SimDevice;

class PropertyTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(platform::native_properties()) << "this C library has property calls of its own";
    install_property_tools();
  }
  void TearDown() override { platform::set_property_tools({}); }
  std::string file(std::string_view name) const { return dev.host(paths::kPropertyDir) + "/" + std::string(name); }
  size_t calls(std::string_view tool) const {
    size_t n = 0;
    for (auto& c : dev.journal_calls()) n += c[0] == tool;
    return n;
  }
  SimDevice dev;
};

TEST_F(PropertyTools, ReadsAndWritesGoThroughTheDeviceTools) {
  EXPECT_EQ(platform::property_get("sys.boot_completed"), "1");
  EXPECT_EQ(platform::property_get("dalvik.vm.not-there"), std::nullopt);

  ASSERT_TRUE(platform::property_set("dalvik.vm.dex2oat-threads", "4 big cores"));
  EXPECT_EQ(test::read_file(file("dalvik.vm.dex2oat-threads")), "4 big cores");
  EXPECT_EQ(platform::property_get("dalvik.vm.dex2oat-threads"), "4 big cores");
  // As on Android, an emptied property reads as not set.
  ASSERT_TRUE(platform::property_set("dalvik.vm.dex2oat-threads", ""));
  EXPECT_EQ(platform::property_get("dalvik.vm.dex2oat-threads"), std::nullopt);

  EXPECT_EQ(calls("setprop"), 2u);
  EXPECT_EQ(calls("getprop"), 0u);  // reads are not journaled
}

TEST_F(PropertyTools, FailuresAndBadNamesAreFailures) {
  test::make_dirs(file("dalvik.vm.dex2oat-cpu-set") + "/busy");  // setprop cannot replace it
  EXPECT_FALSE(platform::property_set("dalvik.vm.dex2oat-cpu-set", "0,1"));
  test::make_dirs(dev.dir() + "/fixtures/fail");
  test::write_file(dev.dir() + "/fixtures/fail/getprop", "1");
  EXPECT_EQ(platform::property_get("sys.boot_completed"), std::nullopt);

  const size_t before = calls("setprop");
  for (std::string_view name : {"", "-n", "a\nb", "a b"}) {
    SCOPED_TRACE(std::string(name));
    EXPECT_FALSE(platform::property_set(name, "1"));
    EXPECT_EQ(platform::property_get(name), std::nullopt);
  }
  EXPECT_FALSE(platform::property_set("persist.x", "line\nbreak"));
  EXPECT_EQ(calls("setprop"), before);  // none of them reached the tool
}

TEST_F(PropertyTools, WithoutToolsNothingIsReadOrWritten) {
  platform::set_property_tools({});
  EXPECT_EQ(platform::property_get("sys.boot_completed"), std::nullopt);
  EXPECT_FALSE(platform::property_set("persist.x", "1"));
}

TEST_F(PropertyTools, TheWaitPollsUntilTheValueChanges) {
  test::write_file(file("sys.boot_completed"), "0");
  // Unchanged: the wait ends at its limit with the old value.
  EXPECT_EQ(platform::property_wait_change("sys.boot_completed", "0", 200), "0");
  EXPECT_EQ(platform::property_wait_change("sys.not-there", "", 100), std::nullopt);

  std::thread boot([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    test::write_file(file("sys.boot_completed.tmp"), "1");
    std::rename(file("sys.boot_completed.tmp").c_str(), file("sys.boot_completed").c_str());
  });
  auto v = platform::property_wait_change("sys.boot_completed", "0", -1);
  boot.join();
  EXPECT_EQ(v, "1");
}

}  // namespace
}  // namespace tidyd
