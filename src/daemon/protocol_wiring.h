#pragma once

namespace tidyd {

// Connects the command rows to the subsystems this build has.
void wire_protocol();

}  // namespace tidyd
