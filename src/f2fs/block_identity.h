// Which kernel block device a mount or an fstab name stands for: by number through
// /sys/dev/block, by name through the by-name links, and the dm devices stacked on a partition.
#pragma once

#include <string>
#include <vector>

namespace tidyd {

// The kernel's name ("dm-5", "sda31") of the device MAJ:MIN; empty when sysfs does not know it.
std::string kernel_name_of(unsigned major, unsigned minor);

// The kernel's name of a device path, its links resolved ("/dev/block/by-name/userdata" ->
// "sda31"); empty when the path does not resolve.
std::string kernel_name_of_path(const std::string& device_path);

// The devices stacked on `kernel_name` (a dm device over a partition), by kernel name.
std::vector<std::string> holders_of(const std::string& kernel_name);

// The device-mapper name of a dm device ("userdata"); empty for other devices.
std::string dm_name_of(const std::string& kernel_name);

}  // namespace tidyd
