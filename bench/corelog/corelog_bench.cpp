// Records per second through the core log's door (redaction, the 2,000-byte
// cut, the history rings and the log file with its lock, checks and
// rotation) beside plain write(2) of the same record lines to an O_APPEND
// file: the floor any file-backed log pays.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <filesystem>
#include <string>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/logs/logging.h"

using namespace zarvo::coreadapter::logs;

namespace {

// Lines as the engine writes them at info level, one with secrets.
const std::array<std::string, 4> kMessages{
    "[TCP] 127.0.0.1:54321(chrome.exe) --> www.example.com:443 match DomainSuffix(example.com) "
    "using Proxy[香港 01]",
    "[UDP] 127.0.0.1:61000 --> 8.8.8.8:53 match IPCIDR(8.8.8.0/24) using DIRECT",
    "[Provider] airport pull error: Get \"https://sub.example.net/api/v1/client/subscribe?"
    "token=0123456789abcdef\": context deadline exceeded",
    "[TCP] dial Proxy[日本 03] (match RuleSet(openai)) 127.0.0.1:50000 --> chat.example.com:443 "
    "error: dial tcp 203.0.113.7:8443: i/o timeout",
};

std::string Scratch(const char* name) {
  auto d = std::filesystem::temp_directory_path() /
           (std::string("corelog-bench-") + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d.string();
}

void BM_AppendLog(benchmark::State& state) {
  const std::string dir = Scratch("append");
  CoreLog log;
  if (!log.initializeLogFiles(dir)) {
    state.SkipWithError("initializeLogFiles failed");
    return;
  }
  size_t i = 0;
  for (auto _ : state) log.appendLog("info", kMessages[i++ & 3]);
  if (!log.logFileError().empty()) state.SkipWithError("a file write failed");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AppendLog);

// The same door without a data folder: redaction, cut and history only.
void BM_AppendLogMemoryOnly(benchmark::State& state) {
  CoreLog log;
  size_t i = 0;
  for (auto _ : state) log.appendLog("info", kMessages[i++ & 3]);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AppendLogMemoryOnly);

void BM_Redact(benchmark::State& state) {
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(redactLog(kMessages[i++ & 3]));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Redact);

// The floor: the finished record lines written with one write(2) each.
void BM_PlainWrite(benchmark::State& state) {
  const std::string dir = Scratch("write");
  const std::string path = dir + "/core.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  std::array<std::string, 4> lines;
  for (size_t k = 0; k < lines.size(); k++) {
    LogRecord r{1000000 + k, "2026-12-17T10:47:40.123456789Z", "info",
                redactLog(kMessages[k])};
    lines[k] = LogRecordJSON(r) + "\n";
  }
  size_t i = 0;
  for (auto _ : state) {
    const std::string& l = lines[i++ & 3];
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
      state.SkipWithError("write failed");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWrite);

// What the file half of every append asks of the system, and nothing else:
// take the cross-process lock, check that the lock file still has a name,
// that `logs` is a folder and that core.log is still the file the kept
// descriptor writes, write, release. The floor the door stands on.
void BM_FileSyscallsOnly(benchmark::State& state) {
  const std::string dir = Scratch("floor");
  const std::string logs = dir + "/logs", file = logs + "/core.log";
  std::filesystem::create_directories(logs);
  int lock = ::open((dir + "/.core-log.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string line = LogRecordJSON(LogRecord{1000000, "2026-12-17T10:47:40.123456789Z",
                                                   "info", redactLog(kMessages[0])}) + "\n";
  struct stat st{};
  for (auto _ : state) {
    ::flock(lock, LOCK_EX);
    ::fstat(lock, &st);
    ::lstat(logs.c_str(), &st);
    ::lstat(file.c_str(), &st);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    ::flock(lock, LOCK_UN);
  }
  ::close(fd);
  ::close(lock);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileSyscallsOnly);

}  // namespace

BENCHMARK_MAIN();
