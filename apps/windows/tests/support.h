// Shared pieces of the host's tests: scratch folders, a host system over a
// scratch install root, and a scripted stand-in for the core's endpoint.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/windows/core_transport.h"
#include "apps/windows/host_system.h"
#include "apps/windows/shell.h"
#include "platform/localipc.h"

namespace zarvo::desktop::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the six X characters in place, so the template must be a writable string and
// ends up holding the real name. Each call makes a new folder, which stays on disk until the test
// removes it.
inline fs::path Scratch(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Missing parent folders are created and an existing file is overwritten. The chmod comes last so
// that the mode is exact: the umask affects only the creation.
inline void WriteFile(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ::chmod(p.c_str(), mode);
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a symbolic link itself, not its target. The mask drops the file type bits, so
// 0100644 gives 0644.
inline mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// The real system's form with the executable placed at `exe` and starts
// counted (and, when `on_start` is set, played by it).
class ScratchHost final : public HostSystem {
 public:
  explicit ScratchHost(fs::path exe) : real_(NewHostSystem()), exe_(std::move(exe)) {}
  fs::path ExecutablePath() override { return exe_; }
  std::string UserSid() override { return real_->UserSid(); }
  // An empty legacy_ means the machine's real folder is used, so a test that must not see it sets
  // legacy_ first.
  fs::path LegacyDataDirectory() override { return legacy_.empty() ? real_->LegacyDataDirectory() : legacy_; }
  uint32_t ProcessId() override { return real_->ProcessId(); }
  std::optional<uint64_t> WorkingSetBytes() override { return memory_; }
  void SecureUserFolder(const fs::path& user, std::string_view sid) override { real_->SecureUserFolder(user, sid); }
  bool TrustedExecutable(const fs::path& exe) override { return real_->TrustedExecutable(exe); }
  // The call is recorded before it is played. Without on_start the real system is asked to start
  // the program.
  bool StartDetached(const fs::path& exe, const std::vector<std::string>& args) override {
    ++starts;
    started_exe = exe;
    started_args = args;
    return on_start ? on_start() : real_->StartDetached(exe, args);
  }
  // fail_create is asked first, so a path it picks never reaches the real system and no file is
  // made.
  Created CreateNewFile(const fs::path& path, std::string_view bytes) override {
    if (fail_create && fail_create(path)) return Created::kFailed;
    return real_->CreateNewFile(path, bytes);
  }

  std::unique_ptr<HostSystem> real_;
  fs::path exe_;
  fs::path legacy_;
  // A fixed figure lets a test expect an exact value; nullopt plays a system that reports none.
  std::optional<uint64_t> memory_ = 1234;
  std::function<bool()> on_start;
  std::function<bool(const fs::path&)> fail_create;
  std::atomic<int> starts{0};
  // These hold the latest start only, while starts counts them all.
  fs::path started_exe;
  std::vector<std::string> started_args;
};

class RecordingLog final : public StartupLog {
 public:
  void Warning(std::string_view text) override {
    std::lock_guard lock(mu);
    lines.emplace_back(text);
  }
  // Guards lines. A test that reads them while other threads may still log must hold it too.
  std::mutex mu;
  std::vector<std::string> lines;
};

// Serves this user's core endpoint in the test process; each connection is
// handed to `script` with the request line read (without its line feed).
class ScriptedCore {
 public:
  using Script = std::function<void(platform::ByteChannel&, const std::string& line)>;
  // Listening begins here, before the thread exists, so the endpoint is there once the constructor
  // returns. A failed listen throws before there is a thread to join.
  explicit ScriptedCore(Script script) : script_(std::move(script)) {
    auto l = platform::LocalListener::Listen();
    if (!l) throw std::runtime_error("listen: " + l.error().Text());
    listener_ = std::move(*l);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedCore() { Stop(); }
  // The order matters. Close ends the Accept that Run waits in, and Run is joined first because it
  // alone adds to workers_, which can then be walked without a lock. Each script must return, or
  // its join waits forever. The reset makes a second call, such as the destructor's, do nothing.
  void Stop() {
    if (!listener_) return;
    listener_->Close();
    thread_.join();
    for (auto& t : workers_) t.join();
    listener_.reset();
  }
  // Returns a copy under the lock, so a test may look while connections are still being served.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  void Run() {
    while (true) {
      auto c = listener_->Accept();
      if (!c) return;
      std::shared_ptr<platform::ByteChannel> ch(std::move(*c));
      // The worker holds its own reference to the channel, which keeps it open after this loop
      // moves on to the next Accept.
      workers_.emplace_back([this, ch] {
        std::string line;
        char b[4096];
        // A request may arrive in pieces, so reading goes on until a line feed has been seen.
        while (line.find('\n') == std::string::npos) {
          auto n = ch->Read(b);
          if (!n || *n == 0) return;  // a probe: connected and gone
          line.append(b, *n);
        }
        // Bytes that came after the first line feed in the same read are dropped.
        line.resize(line.find('\n'));
        {
          std::lock_guard lock(mu_);
          // Recorded before the script runs, so a client that has its reply can count on finding
          // its line in Lines().
          lines_.push_back(line);
        }
        script_(*ch, line);
        ch->Close();
      });
    }
  }

  Script script_;
  std::unique_ptr<platform::LocalListener> listener_;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// An in-memory stand-in for the core's endpoint: each request line is
// recorded and answered by `answer` (none: no core serves).
class FakeTransport final : public CoreTransport {
 public:
  // Decides both whether a core is there and what it says; setting or clearing it in mid-test
  // plays a core that comes or goes.
  std::function<std::string(const std::string& line)> answer;
  std::vector<std::string> lines;

  std::unique_ptr<CoreConnection> Connect(std::chrono::milliseconds, Dial* why) override {
    if (!answer) {
      *why = Dial::kAbsent;
      return nullptr;
    }
    *why = Dial::kConnected;
    // The connection refers back to this transport, which must outlive it.
    return std::make_unique<Conn>(*this);
  }
  bool WaitForCore(std::chrono::milliseconds, bool* absent) override {
    *absent = !answer;
    return static_cast<bool>(answer);
  }

 private:
  class Conn final : public CoreConnection {
   public:
    explicit Conn(FakeTransport& t) : t_(t) {}
    // Written pieces gather in in_ until one ends with a line feed; the whole line is then
    // recorded and answered at once. Writing "ab" and then "c\n" records "abc". One connection
    // serves one request, since in_ and at_ are not cleared afterwards.
    size_t Transfer(bool write, std::span<char> buf, std::chrono::steady_clock::time_point) override {
      if (write) {
        in_.append(buf.data(), buf.size());
        if (in_.ends_with('\n')) {
          in_.pop_back();
          t_.lines.push_back(in_);
          out_ = t_.answer(in_) + "\n";
        }
        return buf.size();
      }
      // Hands out what fits and remembers the place. A 3-byte reply read through a 2-byte buffer
      // gives 2, 1 and then 0.
      size_t n = std::min(buf.size(), out_.size() - at_);
      std::copy_n(out_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    uint32_t ServerProcessId() override { return 0; }

   private:
    FakeTransport& t_;
    std::string in_, out_;
    size_t at_ = 0;
  };
};

// A shell whose dialogs answer `chosen` and whose handlers record calls.
class ScriptedShell final : public DesktopShell {
 public:
  // The dialog is noted even when chosen is empty, which plays a user who picked no file.
  std::optional<fs::path> ChooseFile(Dialog d) override {
    dialogs.push_back(d);
    return chosen;
  }
  Copy CopyText(std::string_view text) override {
    copied = text;
    return copy_result;
  }
  bool OpenUrl(std::string_view url) override {
    opened = url;
    return true;
  }
  bool OpenFolder(const fs::path& f) override {
    // Shares opened with OpenUrl, so the later of the two calls is what remains.
    opened = f.string();
    return true;
  }
  std::string InvokeEditor(std::string_view m, std::string_view p) override { return Record(m, p); }
  std::string InvokePortal(std::string_view m, std::string_view p) override { return Record(m, p); }
  std::string WindowOperation(std::string_view m) override { return Record(m, ""); }
  std::string PollActivationLinks() override { return Record("links.poll", ""); }
  std::string Background(std::string_view m, std::string_view p) override { return Record(m, p); }

  std::string Record(std::string_view m, std::string_view p) {
    // The space is there even without parameters: polling the links records "links.poll " with a
    // trailing space.
    calls.push_back(std::string(m) + " " + std::string(p));
    return R"({"ok":true,"data":"shell"})";
  }
  std::optional<fs::path> chosen;
  std::vector<Dialog> dialogs;
  Copy copy_result = Copy::kCopied;
  std::string copied, opened;
  std::vector<std::string> calls;
};

}  // namespace zarvo::desktop::testing
