#include "apps/windows/core_client.h"

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "apps/windows/envelope.h"
#include "apps/windows/legacy.h"
#include "platform/processwait.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

std::string CoreName() { return std::string("zarvo-dezoravu") + std::string(ExecutableSuffix()); }

enum class Kind { kMissing, kRegular, kOther };

Kind StatusOf(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return Kind::kMissing;
    throw fs::filesystem_error("status", p, ec);
  }
  if (st.type() == fs::file_type::regular) return Kind::kRegular;
  return st.type() == fs::file_type::not_found || st.type() == fs::file_type::unknown ? Kind::kMissing
                                                                                      : Kind::kOther;
}

// The core of a folder: <folder>/core/<core>, else <folder>/<core>.
fs::path CandidateOf(const fs::path& folder) {
  fs::path in_core = folder / "core" / CoreName();
  if (StatusOf(in_core) == Kind::kRegular) return in_core;
  return folder / CoreName();
}

// `inner` lies in (or is) `outer`, by their lexical forms.
bool Within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.lexically_normal(), o = outer.lexically_normal();
  auto [oi, ii] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  return oi == o.end() || (std::next(oi) == o.end() && oi->empty());
}

}  // namespace

CoreClient::CoreClient(HostSystem& sys, CoreTransport& transport, StartupLog& log,
                       const std::atomic<uint8_t>& exiting, CoreClientOptions options)
    : sys_(sys), folders_(sys), transport_(transport), log_(log), exiting_(exiting), options_(std::move(options)) {}

fs::path CoreClient::CoreDataDirectory() {
  std::lock_guard lock(data_dir_mu_);
  if (!data_dir_)
    data_dir_ = folders_.EnsureSecureConfigDir(folders_.InstallRootDirectory(), folders_.RequireCurrentUserSid()) /
                "core";
  return *data_dir_;
}

fs::path CoreClient::CoreExecutablePath() {
  fs::path root = InstallRootFromFolder(sys_.ExecutablePath().parent_path());
  fs::path installed = CandidateOf(root);
  if (StatusOf(installed) == Kind::kRegular || !options_.development_tree) return installed;
  // Development layout only: the build folders of the source tree, never
  // above it (a binary planted in a folder up to the drive's root would
  // otherwise be started, and later elevated).
  const fs::path& tree = *options_.development_tree;
  if (!Within(root, tree)) return installed;
  for (fs::path dir = root;; dir = dir.parent_path()) {
    for (const char* sub : {"dist", "windows-amd64"}) {
      fs::path c = CandidateOf(dir / sub);
      if (StatusOf(c) == Kind::kRegular) return c;
    }
    if (dir.lexically_normal() == tree.lexically_normal() || !dir.has_parent_path() || dir.parent_path() == dir) break;
  }
  return installed;
}

milliseconds CoreClient::DeadlineFor(std::string_view method, std::string_view payload_text, bool start_if_missing) {
  if (!start_if_missing && method != "core.desktopExit") return milliseconds(2000);
  if (method == "updates.download") return milliseconds(180000);
  if (method == "host.restoreState") return milliseconds(90000);
  if (method == "core.services") return milliseconds(70000);
  if (method == "core.subscriptionDownload") {
    int64_t timeout = 5000;
    auto j = nlohmann::json::parse(payload_text, nullptr, false);
    if (j.is_object()) {
      auto it = j.find("timeout");
      if (it != j.end() && it->is_number()) {
        double v = it->get<double>();
        if (it->is_number_integer()) {
          // Integers compare exactly (a 64-bit value is not rounded first).
          if (it->is_number_unsigned()) {
            auto u = it->get<uint64_t>();
            if (u >= 1 && u <= 2147483647) timeout = static_cast<int64_t>(u);
          } else {
            auto s = it->get<int64_t>();
            if (s >= 1 && s <= 2147483647) timeout = s;
          }
        } else if (std::floor(v) == v && v >= 1 && v <= 2147483647) {
          timeout = static_cast<int64_t>(v);
        }
      }
    }
    return milliseconds(timeout + 5000);
  }
  return milliseconds(45000);
}

bool CoreClient::StartCore(bool start_while_exiting) {
  std::lock_guard lock(start_mu_);
  if (exiting_.load() != 0 && !start_while_exiting) return false;
  bool absent = false;
  if (transport_.WaitForCore(options_.start_probe, &absent)) return true;
  fs::path exe = CoreExecutablePath();
  if (StatusOf(exe) != Kind::kRegular || !sys_.TrustedExecutable(exe)) return false;
  fs::path data = CoreDataDirectory();
  std::error_code ec;
  fs::create_directories(data, ec);
  if (ec) throw fs::filesystem_error("create_directories", data, ec);
  if (!MigrateLegacyProxyBackup(sys_, log_, sys_.LegacyDataDirectory() / "core", data, absent)) return false;
  if (!sys_.StartDetached(exe, {"--data-dir", data.string()})) return false;
  for (int i = 0; i < options_.polls; ++i) {
    bool gone = false;
    if (transport_.WaitForCore(options_.poll_wait, &gone)) return true;
    std::this_thread::sleep_for(options_.poll_sleep);
  }
  return false;
}

uint32_t CoreClient::PipeServerProcessId() {
  CoreTransport::Dial why = CoreTransport::Dial::kFailed;
  auto conn = transport_.Connect(milliseconds(0), &why);
  return conn ? conn->ServerProcessId() : 0;
}

std::unique_ptr<CoreConnection> CoreClient::Connect(CoreTransport::Dial* why) {
  return transport_.Connect(options_.busy_wait, why);
}

std::string CoreClient::CoreRequest(std::string_view method, std::string_view payload_text, bool start_if_missing,
                                    bool start_while_exiting) {
  const bool desktop_exit = method == "core.desktopExit";
  CoreTransport::Dial why = CoreTransport::Dial::kFailed;
  auto conn = Connect(&why);
  if (!conn) {
    if (why == CoreTransport::Dial::kAbsent && desktop_exit) return OkReply(nullptr);
    if (why == CoreTransport::Dial::kAbsent && start_if_missing) {
      if (!StartCore(start_while_exiting)) return ErrorReply("CORE_UNAVAILABLE", text::kCoreNotStarted);
      conn = Connect(&why);
    }
    if (!conn) return ErrorReply("CORE_UNAVAILABLE", text::kCoreNoConnect);
  }
  return Exchange(std::move(conn), method, payload_text, start_if_missing);
}

std::string CoreClient::Exchange(std::unique_ptr<CoreConnection> conn, std::string_view method, std::string_view payload_text,
                                 bool start_if_missing) {
  const bool desktop_exit = method == "core.desktopExit";
  // The server of this very connection, asked before anything is written,
  // and held open so that its id cannot pass to another process meanwhile.
  uint32_t server_pid = 0;
  std::unique_ptr<platform::ProcessExitWait> server;
  if (desktop_exit) {
    server_pid = conn->ServerProcessId();
    if (server_pid != 0) {
      if (auto w = platform::ProcessExitWait::Open(server_pid)) server = std::move(*w);
    }
  }

  // Invalid UTF-8 reads as replacement characters, as the platform's
  // conversion does.
  auto payload = ValidUtf8(payload_text) ? nlohmann::json::parse(payload_text)
                                         : nlohmann::json::parse(ReplaceInvalidUtf8(payload_text));
  if (!payload.is_object()) throw ModelError();
  nlohmann::json request = nlohmann::json::object();
  request["id"] = next_id_.fetch_add(1);
  request["method"] = std::string(method);
  request["payload"] = std::move(payload);
  std::string line = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  if (line.size() > kCoreLineLimit) return ErrorReply("REQUEST_TOO_LARGE", text::kRequestTooLarge);

  const Deadline deadline = std::chrono::steady_clock::now() + DeadlineFor(method, payload_text, start_if_missing);
  for (size_t off = 0; off < line.size();) {
    size_t n = conn->Transfer(true, std::span<char>(line.data() + off, line.size() - off), deadline);
    if (n == 0) throw HostError("IPC_CLOSED");
    off += n;
  }
  std::string().swap(line);

  std::string reply;
  std::vector<char> buf(4096);
  while (true) {
    size_t n = conn->Transfer(false, buf, deadline);
    if (n == 0) throw HostError("IPC_CLOSED");
    const char* lf = static_cast<const char*>(std::memchr(buf.data(), '\n', n));
    size_t chunk = lf ? static_cast<size_t>(lf - buf.data()) : n;
    if (reply.size() + chunk > kCoreLineLimit) return ErrorReply("RESPONSE_TOO_LARGE", text::kResponseTooLarge);
    reply.append(buf.data(), chunk);
    if (lf) break;
    if (n == buf.size() && buf.size() < 65536) buf.resize(65536);
  }
  if (!desktop_exit) return reply;

  auto j = nlohmann::json::parse(reply);
  auto ok = j.find("ok");
  if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return reply;
  const auto& data = j.at("data");
  bool stopped = data.value("stopped", false);
  uint64_t pid = 0;
  if (auto p = data.find("pid"); p != data.end()) {
    // An id that is not a whole number names no process.
    if (p->is_number_unsigned()) pid = p->get<uint64_t>();
    else if (p->is_number_integer()) pid = p->get<int64_t>() < 0 ? UINT64_MAX : p->get<uint64_t>();
    else if (p->is_number()) pid = UINT64_MAX;
    else throw ModelError();
  }
  if (!stopped || (server_pid != 0 && pid != server_pid))
    return ErrorReply("CORE_EXIT_PENDING", text::kExitUnconfirmed);

  conn.reset();
  bool gone = false;
  if (server) {
    auto r = server->WaitFor(options_.exit_wait);
    gone = r && *r;
  } else {
    auto until = std::chrono::steady_clock::now() + options_.exit_wait;
    while (std::chrono::steady_clock::now() < until) {
      bool absent = false;
      if (!transport_.WaitForCore(milliseconds(50), &absent) && absent) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  if (!gone) return ErrorReply("CORE_EXIT_PENDING", text::kExitLingers);
  return reply;
}

}  // namespace zarvo::desktop
