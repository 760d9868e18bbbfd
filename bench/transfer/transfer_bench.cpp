// Measures the transfer engine; bench/transfer/run compares it with curl
// against the same local server.
//
//   transfer_bench one <url> <target> [ca]          one transfer: wall and CPU seconds
//   transfer_bench many <url> <count> <dir> [ca] [db_dir] [per_host]
//                                                   <count> transfers of <url>?n=i at once; per_host
//                                                   connections to one host (default the engine's
//                                                   limit, 0: no limit)
//   transfer_bench cancel <url> <times> <dir>       cancel latency on a stalled body
//   transfer_bench exec <program> <args…>           wall and CPU seconds of another program
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "download/transfer_engine.h"
#include "null_shell.h"

namespace korvalinde {
namespace {

using Clock = std::chrono::steady_clock;

// Counts what the engine sends to the views.
class CountingShell : public NullShell {
 public:
  // Counts only "download-started" events; every other call keeps NullShell's no-op success.
  Expected<void> emit_all(const std::string& event, const Json&) override {
    if (event == "download-started") started.fetch_add(1);
    return {};
  }
  // Atomic so run_cancel can poll it while the engine emits events; run_cancel waits for it to
  // grow before it cancels.
  std::atomic<int> started{0};
};

// User plus system CPU time in seconds for who: RUSAGE_SELF for this process, RUSAGE_CHILDREN for
// children already waited for.
double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto seconds = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Seconds elapsed on the steady clock since start.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Finds the /proc/self/status line that begins with field and parses the number after it: "VmRSS:
// 12345 kB" gives 12345, because std::atol skips the spaces and stops at " kB"; returns 0 if the
// field is absent.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return 0;
}

// One entry per thread of this process under /proc/self/task.
int thread_count() {
  int count = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A DownloadStore in dir/bench.db, shared through SharedStore, and a TransferEngine that reports
// to a CountingShell.
struct Bench {
  // The engine is built from shell and store, so those fields must stay declared before it:
  // members are initialised in declaration order.
  explicit Bench(const std::filesystem::path& dir, std::string ca, long per_host = kMaxConnectionsPerHost)
      : store(std::make_shared<SharedStore>(*DownloadStore::open_file(dir / "bench.db"))),
        engine(shell, store, TransferEngineOptions{std::move(ca), "", per_host}) {}
  // Inserts a waiting row with no id and zero sizes for url and target, returning the id the store
  // assigns; engine.start takes that id.
  std::int64_t insert(const std::string& url, const std::filesystem::path& target) {
    DownloadRecord record{std::nullopt, url, target.filename().string(), target.string(), 0, 0, status::kWaiting, ""};
    return *store->with_lock([&](const DownloadStore& rows) { return rows.insert_record(record); });
  }
  CountingShell shell;
  std::shared_ptr<SharedStore> store;
  TransferEngine engine;
};

// Times one transfer from start to the completion callback; prints ok as 1 only for Completed and
// returns 0 whatever the outcome.
int run_one(const std::string& url, const std::filesystem::path& target, const std::string& ca) {
  Bench bench(target.parent_path(), ca);
  auto id = bench.insert(url, target);
  std::promise<TransferOutcome> ended;
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  bench.engine.start({id, url, target, false},
                     [&](TransferHandle, TransferOutcome outcome) { ended.set_value(outcome); });
  // Blocks until the engine calls the callback, which fulfils the promise.
  auto outcome = ended.get_future().get();
  std::printf("wall %.3f cpu %.3f ok %d\n", since(start), cpu_seconds(RUSAGE_SELF) - cpu_before,
              outcome == TransferOutcome::Completed);
  return 0;
}

// Starts count transfers of url?n=i into dir/i at once, with the database in db_dir, and reports
// wall and CPU time, completions, extra threads and peak memory growth per transfer.
int run_many(const std::string& url, int count, const std::filesystem::path& dir, const std::string& ca,
             const std::filesystem::path& db_dir, long per_host) {
  Bench bench(db_dir, ca, per_host);
  std::vector<std::int64_t> ids;
  // Rows are inserted before the clock starts, so only the transfers are timed.
  for (int i = 0; i < count; ++i) ids.push_back(bench.insert(url + "?n=" + std::to_string(i), dir / std::to_string(i)));
  ::sync();  // the set-up's writes must not be flushed during the timed part
  int threads_before = thread_count();
  long rss_before = status_kib("VmRSS:");
  std::atomic<int> completed{0};
  std::atomic<int> ended{0};
  std::promise<void> all_ended;
  auto all_ended_future = all_ended.get_future();
  double cpu_before = cpu_seconds(RUSAGE_SELF);
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    bench.engine.start({ids[i], url + "?n=" + std::to_string(i), dir / std::to_string(i), false},
                       [&](TransferHandle, TransferOutcome outcome) {
                         if (outcome == TransferOutcome::Completed) completed.fetch_add(1);
                         // fetch_add returns the old count, so only the callback that makes it
                         // reach count sets the promise, exactly once.
                         if (ended.fetch_add(1) + 1 == count) all_ended.set_value();
                       });
  }
  int peak_threads = threads_before;
  // Sampling the thread count costs this process CPU: often enough to see a
  // thread per transfer, rarely enough not to weigh on the result.
  while (all_ended_future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    peak_threads = std::max(peak_threads, thread_count());
  }
  double wall = since(start);
  // VmHWM is the process's peak resident size; subtracting the resident size before the start and
  // dividing by count gives kiB per transfer, e.g. 51200 kiB more over 100 transfers prints 512.0.
  long peak_kib = status_kib("VmHWM:");
  std::printf("wall %.3f cpu %.3f completed %d of %d extra_threads %d peak_rss_growth_kib_per_transfer %.1f\n", wall,
              cpu_seconds(RUSAGE_SELF) - cpu_before, completed.load(), count, peak_threads - threads_before,
              static_cast<double>(peak_kib - rss_before) / count);
  return 0;
}

// Measures how long engine.cancel takes on a transfer stalled mid-body, repeated times times, and
// prints the median and the maximum in milliseconds.
int run_cancel(const std::string& url, int times, const std::filesystem::path& dir) {
  Bench bench(dir, "");
  std::vector<double> latencies_ms;
  for (int i = 0; i < times; ++i) {
    auto target = dir / ("stalled" + std::to_string(i));
    int started_before = bench.shell.started.load();
    // Started without a callback; the handle is kept for cancel.
    auto handle = bench.engine.start({bench.insert(url, target), url, target, false});
    while (bench.shell.started.load() == started_before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well into the stall
    auto start = Clock::now();
    bench.engine.cancel(handle);
    latencies_ms.push_back(since(start) * 1000);
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // The median is the middle element of the sorted list, the upper middle one for an even count.
  std::printf("median_ms %.3f max_ms %.3f\n", latencies_ms[latencies_ms.size() / 2], latencies_ms.back());
  return 0;
}

// Runs argv (the program and its arguments, ended by the null pointer that main's argv carries)
// and prints its wall time, CPU time and whether it exited with 0.
int run_exec(char** argv) {
  ::sync();  // as before the engine's own timed part
  auto start = Clock::now();
  pid_t child = fork();
  if (child == 0) {
    execvp(argv[0], argv);
    // Reached only if execvp failed; 127 is the shell convention for a command that cannot run.
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  std::printf("wall %.3f cpu %.3f ok %d\n", since(start), cpu_seconds(RUSAGE_CHILDREN),
              WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return 0;
}

}  // namespace
}  // namespace korvalinde

int main(int argc, char** argv) {
  using namespace korvalinde;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "one" && argc >= 4) return run_one(argv[2], argv[3], argc > 4 ? argv[4] : "");
  if (mode == "many" && argc >= 5) {
    // db_dir defaults to the download folder and per_host to the engine's kMaxConnectionsPerHost.
    return run_many(argv[2], std::atoi(argv[3]), argv[4], argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : argv[4],
                    argc > 7 ? std::atol(argv[7]) : kMaxConnectionsPerHost);
  }
  if (mode == "cancel" && argc >= 5) return run_cancel(argv[2], std::atoi(argv[3]), argv[4]);
  if (mode == "exec" && argc >= 3) return run_exec(argv + 2);
  std::fprintf(stderr, "usage: see the top of transfer_bench.cpp\n");
  return 2;
}
