// The host's whole client of the core process: finding and starting the
// core, one connection per request, one request line and one reply line
// under one deadline, and the confirmed stop of `core.desktopExit`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/core_transport.h"
#include "apps/windows/folders.h"
#include "apps/windows/host_system.h"

namespace zarvo::desktop {

inline constexpr size_t kCoreLineLimit = 16777216;

struct CoreClientOptions {
  std::chrono::milliseconds busy_wait{2000};
  std::chrono::milliseconds start_probe{25};
  std::chrono::milliseconds poll_wait{100};
  std::chrono::milliseconds poll_sleep{100};
  int polls = 50;
  std::chrono::milliseconds exit_wait{5000};
  // Set only in builds configured for development
  // (-DZARVO_DESKTOP_DEV_LOOKUP=ON): the source tree inside which the lookup
  // may walk up to its `dist`/`windows-amd64` folders. Other builds start
  // only the install root's own core.
#ifdef ZARVO_DESKTOP_SOURCE_TREE
  std::optional<std::filesystem::path> development_tree{ZARVO_DESKTOP_SOURCE_TREE};
#else
  std::optional<std::filesystem::path> development_tree;
#endif
};

class CoreClient {
 public:
  // `exiting` is the desktop exit's flag (read here, never written).
  CoreClient(HostSystem& sys, CoreTransport& transport, StartupLog& log, const std::atomic<uint8_t>& exiting,
             CoreClientOptions options = {});

  std::string CoreRequest(std::string_view method, std::string_view payload_text, bool start_if_missing,
                          bool start_while_exiting);
  bool StartCore(bool start_while_exiting);
  std::filesystem::path CoreExecutablePath();
  // <config>/core, computed once; a failure is raised and tried again next
  // time.
  std::filesystem::path CoreDataDirectory();

  // The process serving the core's endpoint now, 0 when none or unknown.
  uint32_t PipeServerProcessId();

  // Held for the whole of a start, and by the desktop exit around its
  // request.
  std::mutex& StartMutex() { return start_mu_; }

  // The deadline of one exchange (payload: the parsed object, for
  // `core.subscriptionDownload`'s `timeout`).
  static std::chrono::milliseconds DeadlineFor(std::string_view method, std::string_view payload_text,
                                               bool start_if_missing);

 private:
  std::unique_ptr<CoreConnection> Connect(CoreTransport::Dial* why);
  std::string Exchange(std::unique_ptr<CoreConnection> conn, std::string_view method, std::string_view payload_text,
                       bool start_if_missing);

  HostSystem& sys_;
  Folders folders_;
  CoreTransport& transport_;
  StartupLog& log_;
  const std::atomic<uint8_t>& exiting_;
  CoreClientOptions options_;
  std::atomic<uint64_t> next_id_{1};
  std::mutex start_mu_;
  std::mutex data_dir_mu_;
  std::optional<std::filesystem::path> data_dir_;
};

}  // namespace zarvo::desktop
