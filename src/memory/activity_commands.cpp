// The activity manager's shell commands ("compact", "send-trim-memory") sent straight over binder,
// as the platform's own "cmd activity" does, without starting a process per request.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/fd.h"
#include "core/paths.h"
#include "memory/platform_library.h"
#include "memory/reclaim_run.h"

namespace tidyd::reclaim {
namespace {

struct AIBinder;
struct AParcel;
struct AIBinder_Class;
using Status = int32_t;

// The binder library's C interface, looked up by name.
struct Binder {
  platform_library::Library lib;
  AIBinder* (*check_service)(const char*) = nullptr;
  AIBinder* (*get_service)(const char*) = nullptr;
  AIBinder_Class* (*class_define)(const char*, void* (*)(void*), void (*)(void*),
                                  Status (*)(AIBinder*, uint32_t, const AParcel*, AParcel*)) = nullptr;
  bool (*associate_class)(AIBinder*, const AIBinder_Class*) = nullptr;
  Status (*prepare)(AIBinder*, AParcel**) = nullptr;
  Status (*write_fd)(AParcel*, int) = nullptr;
  Status (*write_int32)(AParcel*, int32_t) = nullptr;
  Status (*write_string)(AParcel*, const char*, int32_t) = nullptr;
  Status (*write_binder)(AParcel*, AIBinder*) = nullptr;
  Status (*transact)(AIBinder*, uint32_t, AParcel**, AParcel**, uint32_t) = nullptr;
  void (*parcel_delete)(AParcel*) = nullptr;
  void (*dec_strong)(AIBinder*) = nullptr;

  // The class calls and the reference drop are optional: a binder library without them still
  // sends (the shell-command transaction is not checked against an interface).
  bool complete() const {
    return (check_service || get_service) && prepare && write_fd && write_int32 && write_string && write_binder &&
           transact && parcel_delete;
  }
};

constexpr uint32_t kShellCommandTransaction = ('_' << 24) | ('C' << 16) | ('M' << 8) | 'D';

void* on_create(void* args) { return args; }
void on_destroy(void*) {}
Status on_transact(AIBinder*, uint32_t, const AParcel*, AParcel*) { return 0; }

template <typename Fn>
void look_up(const platform_library::Library& lib, Fn& fn, const char* name) {
  fn = lib.function<Fn>(name);
}

bool load(Binder& b) {
  b.lib = platform_library::open(paths::kBinderLibrary);
  if (!b.lib) return false;
  look_up(b.lib, b.check_service, "AServiceManager_checkService");
  look_up(b.lib, b.get_service, "AServiceManager_getService");
  look_up(b.lib, b.class_define, "AIBinder_Class_define");
  look_up(b.lib, b.associate_class, "AIBinder_associateClass");
  look_up(b.lib, b.prepare, "AIBinder_prepareTransaction");
  look_up(b.lib, b.write_fd, "AParcel_writeParcelFileDescriptor");
  look_up(b.lib, b.write_int32, "AParcel_writeInt32");
  look_up(b.lib, b.write_string, "AParcel_writeString");
  look_up(b.lib, b.write_binder, "AParcel_writeStrongBinder");
  look_up(b.lib, b.transact, "AIBinder_transact");
  look_up(b.lib, b.parcel_delete, "AParcel_delete");
  look_up(b.lib, b.dec_strong, "AIBinder_decStrong");
  return b.complete();
}

// One shell command: in, out and err on /dev/null, the arguments, no callback, no receiver.
void shell_command(const Binder& b, AIBinder* service, int null_fd, const char* const* args, int n) {
  AParcel* in = nullptr;
  if (b.prepare(service, &in) != 0 || !in) return;
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) ok = b.write_fd(in, null_fd) == 0;
  ok = ok && b.write_int32(in, n) == 0;
  for (int i = 0; i < n && ok; ++i) ok = b.write_string(in, args[i], static_cast<int32_t>(strlen(args[i]))) == 0;
  ok = ok && b.write_binder(in, nullptr) == 0 && b.write_binder(in, nullptr) == 0;
  if (!ok) {
    b.parcel_delete(in);
    return;
  }
  AParcel* out = nullptr;
  b.transact(service, kShellCommandTransaction, &in, &out, 0);  // takes `in`
  if (out) b.parcel_delete(out);
}

}  // namespace

void send_activity_commands(const NameList& names) {
  Binder b;
  if (!load(b)) return;
  std::string service_name(paths::kActivityService);
  AIBinder* service = b.check_service ? b.check_service(service_name.c_str()) : nullptr;
  if (!service && b.get_service) service = b.get_service(service_name.c_str());
  if (!service) return;
  std::string descriptor(paths::kActivityDescriptor);
  bool associated = true;
  if (b.class_define && b.associate_class) {
    AIBinder_Class* cls = b.class_define(descriptor.c_str(), on_create, on_destroy, on_transact);
    associated = cls && b.associate_class(service, cls);
  }
  Fd null_fd(open(paths::kNullDevice.data(), O_RDWR | O_CLOEXEC));
  if (associated && null_fd) {
    const char* system[] = {"compact", "system"};
    shell_command(b, service, null_fd.get(), system, 2);
    for (int i = 0; i < names.count; ++i) {
      const char* full[] = {"compact", "full", names.names[i]};
      shell_command(b, service, null_fd.get(), full, 3);
      const char* trim[] = {"send-trim-memory", names.names[i], "RUNNING_CRITICAL"};
      shell_command(b, service, null_fd.get(), trim, 3);
    }
  }
  if (b.dec_strong) b.dec_strong(service);
}

}  // namespace tidyd::reclaim
