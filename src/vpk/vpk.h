#pragma once
// The VPK commands and their command line.
//
// Both commands are synchronous and self-contained: they may take long on big
// archives, so the caller runs them off the UI thread. Memory stays bounded
// whatever the sizes: the tree goes through 8192-byte buffers and file data is
// streamed in 8192-byte chunks.
#include <ostream>
#include <string>
#include <vector>

#include "base/expected.h"

namespace korvalinde::vpk {

// Unpacks the single-file VPK archive at `path` into a new folder beside it
// (the path without its extension). Success: "解包成功: " + the folder's path.
// Failure: the documented unpacking message, or, for an entry whose target
// would lie outside the folder, "VPK 条目路径不安全 (将写到目标文件夹之外): "
// + the entry's path. Nothing is rolled back.
Expected<std::string> unpack_vpk(const std::string& path);

// Packs every regular file below the folder `path` into "<folder>.vpk" beside
// it (version 1). Success: "打包成功: " + the archive's path. Failure: the
// documented packing message, or, before anything is written, the refusal of
// data that 32-bit offsets cannot address (see pack_too_large_error).
Expected<std::string> pack_vpk(const std::string& path);

// The command line that follows "vpk": {"pack", DIR…} or {"unpack", FILE…}.
// Each path's success text goes to `out`, its failure text to `err`, one
// line each, in order. Usage goes to `err` on bad arguments (exit status 2),
// to `out` for "help". Returns 0 only when every path succeeded, else 1.
int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The usage text of run_cli.
std::string cli_usage();

}  // namespace korvalinde::vpk
