// dlopen by name, or from the seam's directory when one is set.
#include "memory/platform_library.h"

#include <dlfcn.h>

#include <mutex>
#include <utility>

namespace tidyd::platform_library {
namespace {

std::mutex g_mu;
std::string g_dir;

}  // namespace

Library::~Library() {
  if (handle_) dlclose(handle_);
}

Library::Library(Library&& o) noexcept : handle_(std::exchange(o.handle_, nullptr)) {}

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(o.handle_, nullptr);
  }
  return *this;
}

void* Library::symbol(const char* name) const { return handle_ ? dlsym(handle_, name) : nullptr; }

Library open(std::string_view name) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    path = g_dir.empty() ? std::string(name) : g_dir + "/" + std::string(name);
  }
  return Library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

Library open_first(std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    Library lib = open(n);
    if (lib) return lib;
  }
  return Library();
}

void set_search_dir(std::string host_dir) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_dir = std::move(host_dir);
}

}  // namespace tidyd::platform_library
