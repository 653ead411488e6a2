#pragma once

namespace tidyd {

// Chooses between client and daemon mode and returns the exit status.
int process_main(int argc, char** argv);

}  // namespace tidyd
