#include "link/KX_RS232.h"
#include "util/KXError.h"

// The loaders for the devices at 240 and 241 are being written; until then they refuse to run.
void TKX_RS::LoadProgram(const std::string&, bool, double, uint16_t) {
    throw KXError("LoadProgram is not available in this build");
}

void TKX_RS::LoadProgramEx(const std::string&, bool, uint16_t, uint8_t) {
    throw KXError("LoadProgramEx is not available in this build");
}
