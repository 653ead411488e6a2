#include "daemon/entry.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/client.h"
#include "core/paths.h"
#include "daemon/startup.h"

namespace tidyd {

int process_main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], paths::kClientWord.data(), 6) == 0) return run_client();
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr, "unknown option: %s\n", argv[1]);
    return 2;
  }
  // Detached threads (the boot wait, a late notification) may still run: leave without running
  // the destructors of objects they could be using.
  int status = run_daemon();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace tidyd
