// Helper of bench/vpk/run.sh.
//
//   vpk_bench generate DIR BYTES FILES [SEED]
//       Writes FILES files of mixed sizes (log-uniform, then scaled so that
//       they add up to exactly BYTES) with pseudo-random content into nested
//       folders below DIR. Same arguments, same tree.
//   vpk_bench multipart DIR STEM PART_BYTES
//       Lays out every file below DIR as a multi-part archive, the way the
//       game ships its content: STEM_dir.vpk holds the tree and STEM_000.vpk,
//       STEM_001.vpk… hold the data, a new part starting once a part passes
//       PART_BYTES. Written here, independently of the program's packer.
//   vpk_bench time [--stdout FILE] [--args-from LIST] -- COMMAND ARG...
//       Runs COMMAND (with the NUL-separated arguments of LIST appended) and
//       prints "wall_s=<seconds> maxrss_kib=<peak RSS> status=<exit status>".
//       Exits with the command's status.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A 64-bit xorshift generator; a zero state would stay zero forever, so generate offsets the seed
// before use.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // The top 53 bits over 2^53 give a double in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Draws folders, then sizes, then each file's folder, extension and content from one generator, so
// the same arguments give the same tree byte for byte; returns 1 if a file cannot be opened.
int generate(const fs::path& root, std::uint64_t bytes, std::size_t files, std::uint64_t seed) {
  Rng rng{seed * 2654435761u + 88172645463325252ull};
  static const char* kTop[] = {"materials", "models", "sound", "scripts", "particles", "resource", "maps"};
  static const char* kExt[] = {"vtf", "vmt", "mdl", "vvd", "vtx", "phy", "wav", "mp3", "txt", "cfg", "nut", "res"};

  // Folders: a tree of about files/20 folders, at most 5 deep.
  std::vector<fs::path> folders{root};
  // depth[k] is the depth of folders[k], and the root's depth is 0.
  std::vector<int> depth{0};
  // At least 8 folders; 1000 files give 50 folders below the root.
  const std::size_t folder_count = std::max<std::size_t>(8, files / 20);
  for (std::size_t i = 0; i < folder_count; ++i) {
    // A parent at depth 5 is drawn again, so no folder is deeper than 5; the root always
    // qualifies, so the retry ends.
    std::size_t parent = rng.below(folders.size());
    while (depth[parent] >= 5) parent = rng.below(folders.size());
    // Children of the root are named from kTop plus their index, e.g. "sound_2"; deeper ones are
    // "d" plus the index.
    std::string name =
        depth[parent] == 0 ? std::string(kTop[i % std::size(kTop)]) + "_" + std::to_string(i) : "d" + std::to_string(i);
    folders.push_back(folders[parent] / name);
    depth.push_back(depth[parent] + 1);
  }
  for (const auto& folder : folders) fs::create_directories(folder);

  // Sizes: log-uniform between 256 B and 32 MiB, scaled to add up to `bytes`.
  std::vector<double> raw(files);
  double sum = 0;
  for (auto& size : raw) {
    // exp of a uniform point between the two logarithms: a draw of 0.5 gives sqrt(256 × 32 MiB) ≈
    // 92,682 bytes.
    size = std::exp(std::log(256.0) + rng.unit() * (std::log(32.0 * 1024 * 1024) - std::log(256.0)));
    sum += size;
  }
  std::vector<std::uint64_t> sizes(files);
  std::uint64_t assigned = 0;
  for (std::size_t i = 0; i < files; ++i) {
    // Each share is truncated toward zero, so assigned can fall short of bytes by up to one per
    // file.
    sizes[i] = static_cast<std::uint64_t>(raw[i] / sum * static_cast<double>(bytes));
    assigned += sizes[i];
  }
  // The shortfall goes to the last file: 10 bytes over three equal shares gives 3, 3 and 4.
  sizes.back() += bytes - assigned;

  // A 1 MiB buffer reused for every file.
  std::vector<char> chunk(1 << 20);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path path =
        folders[rng.below(folders.size())] / ("f" + std::to_string(i) + "." + kExt[rng.below(std::size(kExt))]);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
      std::perror(path.c_str());
      return 1;
    }
    for (std::uint64_t left = sizes[i]; left > 0;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
      // Fills whole 8-byte words only; when n is not a multiple of 8, the last up to 7 bytes keep
      // what the buffer held before, which is zeros until a chunk has written them.
      for (std::size_t j = 0; j + 8 <= n; j += 8) {
        const std::uint64_t word = rng.next();
        std::memcpy(chunk.data() + j, &word, 8);
      }
      std::fwrite(chunk.data(), 1, n, out);
      left -= n;
    }
    std::fclose(out);
  }
  std::printf("generated %zu files, %llu bytes, %zu folders in %s\n", files, static_cast<unsigned long long>(bytes),
              folders.size(), root.c_str());
  return 0;
}

// Little-endian, the low byte first.
void put_u16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
// 0x12345678 becomes the bytes 78 56 34 12.
void put_u32(std::string& out, std::uint32_t v) {
  put_u16(out, v & 0xFFFF);
  put_u16(out, v >> 16);
}

// Copies every regular file below root, in sorted path order, into STEM_000.vpk, STEM_001.vpk… and
// then writes STEM_dir.vpk, whose tree points at each file's part, offset and length.
int multipart(const fs::path& root, const std::string& stem, std::uint64_t part_bytes) {
  // Where one file landed: its name without extension, the part it was copied into, and its offset
  // and length there.
  struct Placed {
    std::string name;
    std::uint16_t part;
    std::uint32_t offset, length;
  };
  // extension → folder → files, as the tree groups them.
  std::map<std::string, std::map<std::string, std::vector<Placed>>> tree;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::uint16_t part = 0;
  std::uint64_t used = 0;
  std::FILE* out = nullptr;
  std::vector<char> chunk(1 << 20);
  for (const fs::path& file : files) {
    // A part is closed only once it has reached part_bytes, so files are never split and a part
    // can pass the limit by up to one file.
    if (!out || used >= part_bytes) {
      if (out) std::fclose(out);
      char name[16];
      // The first part opened is 000, and each later one increments part first: stem "pak01" gives
      // "pak01_000.vpk", then "pak01_001.vpk".
      std::snprintf(name, sizeof name, "_%03u.vpk", static_cast<unsigned>(out ? ++part : part));
      out = std::fopen((stem + name).c_str(), "wb");
      if (!out) {
        std::perror((stem + name).c_str());
        return 1;
      }
      used = 0;
    }
    const std::uint64_t size = fs::file_size(file);
    std::FILE* in = std::fopen(file.c_str(), "rb");
    for (std::size_t n; in && (n = std::fread(chunk.data(), 1, chunk.size(), in)) > 0;)
      std::fwrite(chunk.data(), 1, n, out);
    if (in) std::fclose(in);
    const fs::path relative = file.lexically_relative(root);
    // A file directly in root goes in the folder " "; others use '/' separators whatever the
    // platform.
    const std::string folder = relative.parent_path().empty() ? " " : relative.parent_path().generic_string();
    // extension() includes the dot, which substr(1) drops; the entry's offset is the part's size
    // before this file.
    tree[relative.extension().string().substr(1)][folder].push_back(
        {relative.stem().string(), part, static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(size)});
    used += size;
  }
  if (out) std::fclose(out);

  std::string body;
  for (const auto& [extension, folders] : tree) {
    body += extension + '\0';
    for (const auto& [folder, placed] : folders) {
      body += folder + '\0';
      for (const Placed& p : placed) {
        body += p.name + '\0';
        put_u32(body, 0);       // CRC
        put_u16(body, 0);       // preload bytes
        put_u16(body, p.part);  // archive index
        put_u32(body, p.offset);
        put_u32(body, p.length);
        // 0xFFFF ends the entry.
        put_u16(body, 0xFFFF);
      }
      body += '\0';
    }
    body += '\0';
  }
  body += '\0';
  std::string header;
  // The header holds the signature word, version 1 and the tree's byte count.
  put_u32(header, 0x55AA1234);
  put_u32(header, 1);
  put_u32(header, static_cast<std::uint32_t>(body.size()));
  std::ofstream dir(stem + "_dir.vpk", std::ios::binary | std::ios::trunc);
  dir << header << body;
  std::printf("multipart: %zu files in %u parts + %s_dir.vpk\n", files.size(), part + 1u, stem.c_str());
  return dir.good() ? 0 : 1;
}

// Parses options up to "--", so any command must follow "--"; returns 2 on a bad option, a missing
// command or a failed fork or wait, otherwise the command's status.
int time_command(int argc, char** argv) {
  std::string stdout_file, args_from;
  int i = 0;
  for (; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--stdout" && i + 1 < argc) {
      stdout_file = argv[++i];
    } else if (arg == "--args-from" && i + 1 < argc) {
      args_from = argv[++i];
    } else if (arg == "--") {
      ++i;
      break;
    } else {
      std::cerr << "vpk_bench time: unknown option " << arg << "\n";
      return 2;
    }
  }
  if (i >= argc) {
    std::cerr << "vpk_bench time: no command\n";
    return 2;
  }
  std::vector<std::string> args(argv + i, argv + argc);
  if (!args_from.empty()) {
    std::ifstream list(args_from, std::ios::binary);
    std::string item;
    // Items end at each NUL; empty items, as from two NULs in a row, are skipped.
    while (std::getline(list, item, '\0')) {
      if (!item.empty()) args.push_back(item);
    }
  }
  std::vector<char*> exec_args;
  // The pointers into args stay valid because args is not changed after this.
  for (auto& arg : args) exec_args.push_back(arg.data());
  exec_args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    if (!stdout_file.empty()) {
      // In the child only, stdout is replaced by the file, created or truncated with mode 0644,
      // before exec.
      int fd = ::open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(127);
      close(fd);
    }
    execvp(exec_args[0], exec_args.data());
    std::perror(exec_args[0]);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 returns this child's own resource use, including ru_maxrss, which Linux reports in kiB.
  if (wait4(child, &status, 0, &usage) < 0) {
    std::perror("wait4");
    return 2;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A death by signal is reported the way shells do, 128 plus the signal, so SIGKILL gives 137.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("wall_s=%.4f maxrss_kib=%ld status=%d\n", wall, usage.ru_maxrss, code);
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // generate takes 3 or 4 arguments after the mode, and the seed defaults to 1; strtoull yields 0
  // for a non-number.
  if (mode == "generate" && (argc == 5 || argc == 6)) {
    return generate(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10),
                    argc == 6 ? std::strtoull(argv[5], nullptr, 10) : 1);
  }
  if (mode == "multipart" && argc == 5) return multipart(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  // Everything after "time" goes to time_command.
  if (mode == "time") return time_command(argc - 2, argv + 2);
  std::cerr << "usage: vpk_bench generate DIR BYTES FILES [SEED]\n"
               "       vpk_bench multipart DIR STEM PART_BYTES\n"
               "       vpk_bench time [--stdout FILE] [--args-from LIST] -- COMMAND ARG...\n";
  return 2;
}
