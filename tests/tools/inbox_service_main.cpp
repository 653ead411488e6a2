// The loopback inbox service as a program, for the demo: prints "PORT PIN" and serves until
// SIGTERM. Each argument queues one answer: "204", "205", "500" or "200:FILE" (the body).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "inbox/inbox_service.h"

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  tidyd::test::InboxService service(argc > 1 && std::string(argv[1]) == "-6");
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-6") continue;
    tidyd::test::InboxService::Reply r;
    r.status = atoi(a.c_str());
    if (size_t colon = a.find(':'); colon != std::string::npos) {
      std::ifstream in(a.substr(colon + 1));
      std::stringstream body;
      body << in.rdbuf();
      r.body = body.str();
    }
    service.push(r);
  }
  printf("%d %s\n", service.port(), service.pin().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
