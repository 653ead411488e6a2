// The process entry: daemon or client mode.
#include "daemon/entry.h"

int main(int argc, char** argv) { return tidyd::process_main(argc, argv); }
