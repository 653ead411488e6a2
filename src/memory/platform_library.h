// Run-time loading of the Android platform libraries by name. On a device the names resolve
// through the linker's own search; a seam points the loader at a directory instead, so tests load
// fake libraries with the same symbols and the real loading code runs.
#pragma once

#include <string>
#include <string_view>
#include <initializer_list>

namespace tidyd::platform_library {

// An open library, closed on destruction (never while a callback may still arrive: long-lived
// handles are kept for the life of the process).
class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  Library(Library&& o) noexcept;
  Library& operator=(Library&& o) noexcept;

  bool loaded() const { return handle_ != nullptr; }
  explicit operator bool() const { return loaded(); }
  // The address of a symbol, or null.
  void* symbol(const char* name) const;
  template <typename Fn>
  Fn function(const char* name) const {
    return reinterpret_cast<Fn>(symbol(name));
  }

 private:
  friend Library open(std::string_view name);
  explicit Library(void* h) : handle_(h) {}
  void* handle_ = nullptr;
};

// dlopen of the named library (RTLD_NOW | RTLD_LOCAL); an unloaded Library when it is missing.
Library open(std::string_view name);
// The first of the names that loads.
Library open_first(std::initializer_list<std::string_view> names);

// Seam: load every library from this host directory ("" restores the device's search).
void set_search_dir(std::string host_dir);

}  // namespace tidyd::platform_library
