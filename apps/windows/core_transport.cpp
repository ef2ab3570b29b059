#include "apps/windows/core_transport.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "apps/windows/envelope.h"
#include "platform/localipc.h"

namespace zarvo::desktop {

namespace {

using std::chrono::milliseconds;

// Writes go in pieces so that each is bounded by what is left of the
// deadline.
constexpr size_t kWritePiece = 65536;

[[noreturn]] void Raise(const Error& e) {
  if (auto code = e.Code()) throw std::system_error(code, e.Text());
  throw std::runtime_error(e.Text().empty() ? std::string("IPC_CLOSED") : e.Text());
}

class LocalConnection final : public CoreConnection {
 public:
  explicit LocalConnection(std::unique_ptr<platform::ByteChannel> ch) : ch_(std::move(ch)) {}
  ~LocalConnection() override { ch_->Close(); }

  size_t Transfer(bool write, std::span<char> buf, Deadline deadline) override {
    auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw HostError("IPC_TIMEOUT");
    ch_->SetIoTimeout(left);
    if (write) {
      size_t n = std::min(buf.size(), kWritePiece);
      auto r = ch_->WriteAll(std::string_view(buf.data(), n));
      if (r) return n;
      if (Is(r.error(), errs::DeadlineExceeded())) throw HostError("IPC_TIMEOUT");
      Raise(r.error());
    }
    auto r = ch_->Read(buf);
    if (r) return *r;
    if (Is(r.error(), errs::DeadlineExceeded())) throw HostError("IPC_TIMEOUT");
    Raise(r.error());
  }

  uint32_t ServerProcessId() override { return ch_->PeerProcessId(); }

 private:
  std::unique_ptr<platform::ByteChannel> ch_;
};

class LocalTransport final : public CoreTransport {
 public:
  std::unique_ptr<CoreConnection> Connect(milliseconds busy, Dial* why) override {
    // The deadlines of the exchange are set per transfer.
    auto ch = platform::DialLocal(busy, milliseconds(45000));
    if (ch) {
      *why = Dial::kConnected;
      return std::make_unique<LocalConnection>(std::move(*ch));
    }
    *why = Is(ch.error(), platform::ErrLocalNotExist()) ? Dial::kAbsent : Dial::kFailed;
    return nullptr;
  }

  bool WaitForCore(milliseconds wait, bool* absent) override {
    // A Unix socket that is not there fails at once: look again every few
    // milliseconds for the whole wait, as a pipe wait would.
    auto until = std::chrono::steady_clock::now() + wait;
    while (true) {
      auto ch = platform::DialLocal(wait, milliseconds(100));
      if (ch) {
        (*ch)->Close();
        return true;
      }
      *absent = Is(ch.error(), platform::ErrLocalNotExist());
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          milliseconds(10), until - std::chrono::steady_clock::now()));
    }
  }
};

}  // namespace

std::unique_ptr<CoreTransport> NewLocalCoreTransport() { return std::make_unique<LocalTransport>(); }

}  // namespace zarvo::desktop
