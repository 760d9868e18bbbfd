// Compiled into each program with its own KORVALINDE_PROGRAM_VERSION.
#include "program_version.h"

namespace korvalinde::shell {

const char* program_version() { return KORVALINDE_PROGRAM_VERSION; }

}  // namespace korvalinde::shell
