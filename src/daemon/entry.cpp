#include "daemon/entry.h"

#include <cstdio>
#include <cstring>

#include "core/paths.h"

namespace tidyd {

int process_main(int argc, char** argv) {
  if (argc > 1 && std::strncmp(argv[1], paths::kClientWord.data(), 6) == 0 && argv[1][6] == '\0') return 1;
  if (argc > 1 && argv[1][0] == '-') {
    std::fprintf(stderr, "unknown option: %s\n", argv[1]);
    return 2;
  }
  return 1;
}

}  // namespace tidyd
