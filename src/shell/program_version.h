#pragma once
// The version this program is. Each program built from the shell links its
// own program_version.cpp, so a program of another version costs one small
// file, not a second build of the shell.

namespace korvalinde::shell {

const char* program_version();

}  // namespace korvalinde::shell
