#include "engine/transport/anytls/session.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/stacktrace.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/text/format.h"
#include "engine/log/log.h"

namespace zarvo::anytls {

namespace {

namespace asio = boost::asio;

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe(); }

// The calling thread runs ex (for the executor kinds the engine makes;
// false for others, which then take the hop).
bool RunningOn(const net::Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  if (auto* e = ex.target<IoEx>()) return e->running_in_this_thread();
  if (auto* e = ex.target<asio::strand<IoEx>>()) return e->running_in_this_thread();
  return false;
}

uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::optional<int64_t> ParseVersion(const std::string& s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

}  // namespace

void AppendHeader(std::vector<uint8_t>& out, uint8_t cmd, uint32_t sid, uint16_t length) {
  out.push_back(cmd);
  out.push_back(uint8_t(sid >> 24));
  out.push_back(uint8_t(sid >> 16));
  out.push_back(uint8_t(sid >> 8));
  out.push_back(uint8_t(sid));
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
}

std::vector<uint8_t> EncodeDataFrames(uint32_t sid, net::ConstBytes data) {
  std::vector<uint8_t> out;
  size_t parts = (data.size() + kMaxFrameData - 1) / kMaxFrameData;
  out.reserve(data.size() + kHeaderSize * parts);
  for (size_t off = 0; off < data.size(); off += kMaxFrameData) {
    size_t n = std::min(kMaxFrameData, data.size() - off);
    AppendHeader(out, frameData, sid, static_cast<uint16_t>(n));
    out.insert(out.end(), data.begin() + off, data.begin() + off + n);
  }
  return out;
}

// ---- Session ----

Session::Session(net::ConnPtr conn, PaddingRefPtr padding, bool client)
    : conn_(std::move(conn)),
      ex_(conn_->GetExecutor()),
      padding_(std::move(padding)),
      is_client_(client),
      send_padding_(client) {}

Session::~Session() = default;

SessionPtr Session::NewClientSession(net::ConnPtr conn, PaddingRefPtr padding, std::string clientMetadata) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), true);
  s->client_metadata_ = std::move(clientMetadata);
  return s;
}

SessionPtr Session::NewServerSession(net::ConnPtr conn, NewStreamFn onNewStream, PaddingRefPtr padding) {
  auto s = std::make_shared<Session>(std::move(conn), std::move(padding), false);
  s->on_new_stream_ = std::move(onNewStream);
  return s;
}

size_t Session::NumStreams() const {
  std::lock_guard lk(stream_lock_);
  return streams_.size();
}

Task<void> Session::Run() {
  if (!is_client_) {
    auto loop = RecvLoop(shared_from_this());
    co_await std::move(loop);
    co_return;
  }
  StringMap settings{{"v", "2"}, {"client", client_metadata_}, {"padding-md5", padding_->Load()->Md5()}};
  std::string text = ToBytes(settings);
  buffering_.store(true);
  auto w = WriteControlFrame(frameSettings, 0, std::vector<uint8_t>(text.begin(), text.end()));
  (void)co_await std::move(w);
  async::Spawn(ex_, RecvLoop(shared_from_this()));
}

Result<void> Session::Close() {
  if (closed_.exchange(true)) return Fail(ClosedPipe());
  auto now = std::chrono::steady_clock::now();
  (void)conn_->SetReadDeadline(now);
  (void)conn_->SetWriteDeadline(now);
  if (auto hook = std::move(die_hook_)) {
    die_hook_ = nullptr;
    hook();
  }
  std::unordered_map<uint32_t, StreamPtr> streams;
  {
    std::lock_guard lk(stream_lock_);
    streams.swap(streams_);
  }
  for (auto& [id, st] : streams) st->CloseLocally();
  StopOpenWatch();
  conn_->Close();
  return {};
}

void Session::StopOpenWatch() {
  StopFunc stop;
  {
    std::lock_guard lk(syn_done_lock_);
    stop = std::move(syn_done_);
    syn_done_ = nullptr;
  }
  if (stop) stop();
}

Task<Result<StreamPtr>> Session::OpenStream() {
  if (IsClosed()) co_return Fail(ClosedPipe());
  uint32_t sid = stream_id_.fetch_add(1) + 1;
  auto st = std::make_shared<Stream>(shared_from_this(), sid);
  if (sid >= 2 && peer_version_.load() >= 2) {
    std::weak_ptr<Session> weak = shared_from_this();
    auto stop = NewDeadlineWatcher(ex_, kOpenResultTimeout, [weak] {
      if (auto s = weak.lock()) (void)s->Close();
    });
    StopFunc old;
    {
      std::lock_guard lk(syn_done_lock_);
      old = std::move(syn_done_);
      syn_done_ = std::move(stop);
    }
    if (old) old();
  }
  auto w = WriteControlFrame(frameOpen, sid, {});
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  buffering_.store(false);
  {
    std::lock_guard lk(stream_lock_);
    if (IsClosed()) co_return Fail(ClosedPipe());
    streams_[sid] = st;
  }
  co_return st;
}

Task<Result<size_t>> Session::WriteControlFrame(uint8_t cmd, uint32_t sid, std::vector<uint8_t> data) {
  std::vector<uint8_t> frame;
  frame.reserve(kHeaderSize + data.size());
  AppendHeader(frame, cmd, sid, static_cast<uint16_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
  // Set before the lock is taken: the limit also covers a data write in
  // progress now.
  (void)conn_->SetWriteDeadline(std::chrono::steady_clock::now() + kControlWriteTimeout);
  auto w = WriteConn(std::move(frame));
  auto r = co_await std::move(w);
  if (!r) {
    (void)Close();
    co_return Fail(r.error());
  }
  (void)conn_->SetWriteDeadline(std::nullopt);
  co_return data.size();
}

Task<Result<size_t>> Session::WriteDataFrame(uint32_t sid, net::ConstBytes data) {
  if (data.empty()) co_return size_t{0};
  auto w = WriteConn(EncodeDataFrames(sid, data));
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return data.size();
}

Task<Result<size_t>> Session::HopWrite(SessionPtr s, std::vector<uint8_t> b) {
  auto w = s->WriteConnHere(std::move(b));
  co_return co_await std::move(w);
}

Task<Result<size_t>> Session::WriteConn(std::vector<uint8_t> b) {
  if (RunningOn(ex_)) {
    auto here = WriteConnHere(std::move(b));
    co_return co_await std::move(here);
  }
  // Carrier writes belong to its executor; the hop keeps this session alive
  // until the write has ended.
  auto op = zarvo::async::On(ex_, HopWrite(shared_from_this(), std::move(b)));
  co_return co_await std::move(op);
}

Task<Result<size_t>> Session::WriteConnHere(std::vector<uint8_t> b) {
  auto hold = co_await conn_lock_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (buffering_.load()) {
    buffer_.insert(buffer_.end(), b.begin(), b.end());
    co_return b.size();
  }
  if (!buffer_.empty()) {
    b.insert(b.begin(), buffer_.begin(), buffer_.end());
    buffer_.clear();
    buffer_.shrink_to_fit();
  }
  if (send_padding_.load()) {
    auto w = WritePadded(std::move(b));
    co_return co_await std::move(w);
  }
  auto w = conn_->Write(b);
  co_return co_await std::move(w);
}

Task<Result<size_t>> Session::WritePadded(std::vector<uint8_t> b) {
  uint32_t pkt = pkt_counter_.fetch_add(1) + 1;
  auto f = padding_->Load();
  if (pkt >= f->Stop()) {
    send_padding_.store(false);
    auto w = conn_->Write(b);
    co_return co_await std::move(w);
  }
  auto sizes = f->GenerateRecordPayloadSizes(pkt);
  size_t off = 0;
  std::vector<uint8_t> out;
  for (int64_t s : sizes) {
    const size_t r = b.size() - off;
    out.clear();
    if (s == kCheckMark) {
      if (r == 0) break;
      continue;
    }
    // A padding frame's length has 16 bits: a larger drawn size is cut so
    // that the frame stays well-formed.
    const size_t size = static_cast<size_t>(s);
    if (r > size) {
      out.assign(b.begin() + off, b.begin() + off + size);
      off += size;
    } else if (r > 0) {
      out.assign(b.begin() + off, b.end());
      off = b.size();
      if (size > r + kHeaderSize) {
        size_t q = std::min(size - r - kHeaderSize, kMaxFrameData);
        AppendHeader(out, framePadding, 0, static_cast<uint16_t>(q));
        out.resize(out.size() + q, 0);
      }
    } else {
      size_t q = std::min(size, kMaxFrameData);
      AppendHeader(out, framePadding, 0, static_cast<uint16_t>(q));
      out.resize(out.size() + q, 0);
    }
    auto w = conn_->Write(out);
    auto wr = co_await std::move(w);
    if (!wr) co_return Fail(wr.error());
  }
  if (off < b.size()) {
    net::ConstBytes rest(b.data() + off, b.size() - off);
    auto w = conn_->Write(rest);
    auto wr = co_await std::move(w);
    if (!wr) co_return Fail(wr.error());
  }
  co_return b.size();
}

Task<void> Session::RecvLoop(SessionPtr self) {
  Result<void> r;
  try {
    auto body = self->RecvLoopBody();
    r = co_await std::move(body);
  } catch (const std::exception& e) {
    log::Errorln("[BUG] %v %s", std::string(e.what()),
                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  } catch (...) {
    log::Errorln("[BUG] %v %s", std::string("unknown fault"),
                 boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  }
  (void)r;
  (void)self->Close();
}

Task<Result<void>> Session::RecvLoopBody() {
  bool settingsReceived = false;
  uint8_t hdr[kHeaderSize];
  std::vector<uint8_t> data;
  for (;;) {
    if (IsClosed()) co_return Fail(ClosedPipe());
    auto rh = net::ReadFull(conn_, hdr);
    if (auto h = co_await std::move(rh); !h) co_return Fail(h.error());
    const uint8_t cmd = hdr[0];
    if (cmd > frameServerSettings) continue;
    const uint32_t sid = Be32(hdr + 1);
    const size_t length = size_t(hdr[5]) << 8 | hdr[6];
    const bool carriesData = cmd != frameOpen && cmd != frameClose && cmd != framePing && cmd != framePong;
    if (carriesData && length > 0) {
      data.resize(length);
      auto rd = net::ReadFull(conn_, net::Bytes(data.data(), length));
      if (auto d = co_await std::move(rd); !d) co_return Fail(d.error());
    }
    net::ConstBytes payload(data.data(), carriesData ? length : 0);
    switch (cmd) {
      case framePadding:
        break;
      case frameOpen: {
        if (!is_client_ && !settingsReceived) {
          std::string alert = "client did not send its settings";
          auto w = WriteControlFrame(frameAlert, 0, std::vector<uint8_t>(alert.begin(), alert.end()));
          (void)co_await std::move(w);
          co_return Result<void>{};
        }
        StreamPtr st;
        {
          std::lock_guard lk(stream_lock_);
          if (!streams_.contains(sid)) {
            st = std::make_shared<Stream>(shared_from_this(), sid);
            streams_[sid] = st;
          }
        }
        if (!st) break;
        if (on_new_stream_) {
          on_new_stream_(st);
        } else {
          auto c = st->CloseWithError(ClosedPipe());
          (void)co_await std::move(c);
        }
        break;
      }
      case frameData: {
        if (payload.empty()) break;
        StreamPtr st;
        {
          std::lock_guard lk(stream_lock_);
          if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
        }
        if (st) {
          auto w = st->pipe_->Write(payload);
          (void)co_await std::move(w);
        }
        break;
      }
      case frameClose: {
        StreamPtr st;
        {
          std::lock_guard lk(stream_lock_);
          if (auto it = streams_.find(sid); it != streams_.end()) {
            st = std::move(it->second);
            streams_.erase(it);
          }
        }
        if (st) st->CloseLocally();
        break;
      }
      case frameSettings: {
        if (payload.empty() || is_client_) break;
        auto m = StringMapFromBytes(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        auto f = padding_->Load();
        if (m["padding-md5"] != f->Md5()) {
          const auto& raw = f->RawScheme();
          auto w = WriteControlFrame(framePaddingScheme, 0, std::vector<uint8_t>(raw.begin(), raw.end()));
          if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
        }
        if (auto v = ParseVersion(m["v"]); v && *v >= 2) {
          peer_version_.store(static_cast<uint8_t>(*v));
          std::string text = ToBytes({{"v", "2"}});
          auto w = WriteControlFrame(frameServerSettings, 0, std::vector<uint8_t>(text.begin(), text.end()));
          if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
        }
        settingsReceived = true;
        break;
      }
      case frameAlert: {
        if (payload.empty()) break;
        if (is_client_) log::Errorln("[Alert from server] %s", std::string(payload.begin(), payload.end()));
        co_return Result<void>{};
      }
      case framePaddingScheme: {
        if (payload.empty() || !is_client_) break;
        std::string text(payload.begin(), payload.end());
        std::string md5 = Md5Hex(text);
        if (UpdatePaddingScheme(text, *padding_)) {
          log::Debugln("[Update padding succeed] %s\n", md5);
        } else {
          log::Warnln("[Update padding failed] %s\n", md5);
        }
        break;
      }
      case frameOpenResult: {
        StopOpenWatch();
        if (payload.empty()) break;
        StreamPtr st;
        {
          std::lock_guard lk(stream_lock_);
          if (auto it = streams_.find(sid); it != streams_.end()) st = it->second;
        }
        if (st) {
          auto c = st->CloseWithError(
              Error(text::Sprintf("remote: %s", std::string(payload.begin(), payload.end()))));
          (void)co_await std::move(c);
        }
        break;
      }
      case framePing: {
        auto w = WriteControlFrame(framePong, sid, {});
        if (auto r = co_await std::move(w); !r) co_return Fail(r.error());
        break;
      }
      case framePong:
        break;
      case frameServerSettings: {
        if (payload.empty() || !is_client_) break;
        auto m = StringMapFromBytes(
            std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        if (auto v = ParseVersion(m["v"])) peer_version_.store(static_cast<uint8_t>(*v));
        break;
      }
      default:
        break;
    }
  }
}

Task<Result<void>> Session::StreamClosed(uint32_t sid) {
  if (IsClosed()) co_return Fail(ClosedPipe());
  auto w = WriteControlFrame(frameClose, sid, {});
  auto r = co_await std::move(w);
  {
    std::lock_guard lk(stream_lock_);
    streams_.erase(sid);
  }
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

// ---- Stream ----

Stream::Stream(SessionPtr s, uint32_t id) : sess_(std::move(s)), id_(id), pipe_(std::make_shared<Pipe>()) {}

std::optional<Error> Stream::DieErr() const {
  std::lock_guard lk(mu_);
  return die_err_;
}

void Stream::SetDieHook(std::function<void()> f) {
  std::lock_guard lk(mu_);
  die_hook_ = std::move(f);
}

void Stream::RunDieHook() {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (hook_ran_.exchange(true)) return;
    hook = std::move(die_hook_);
  }
  if (hook) hook();
}

Task<Result<size_t>> Stream::Read(net::Bytes b) {
  auto r = co_await pipe_->Read(b);
  if (!r) {
    if (auto e = DieErr()) co_return Fail(*e);
  }
  co_return r;
}

Task<Result<size_t>> Stream::Write(net::ConstBytes b) {
  if (write_deadline_.Wait()->Closed()) co_return Fail(errs::DeadlineExceeded());
  if (auto e = DieErr()) co_return Fail(*e);
  auto w = sess_->WriteDataFrame(id_, b);
  co_return co_await std::move(w);
}

Result<void> Stream::SetWriteDeadline(net::Deadline d) {
  write_deadline_.Set(d);
  return {};
}

void Stream::CloseLocally() {
  {
    std::lock_guard lk(mu_);
    if (died_) return;
    died_ = true;
    die_err_ = errs::Closed();
  }
  pipe_->CloseRead();
  RunDieHook();
}

Task<Result<void>> Stream::CloseWithError(Error e) {
  {
    std::lock_guard lk(mu_);
    if (died_) co_return Fail(*die_err_);
    died_ = true;
    die_err_ = e;
  }
  pipe_->CloseRead();
  auto c = sess_->StreamClosed(id_);
  auto r = co_await std::move(c);
  RunDieHook();
  co_return r;
}

namespace {
Task<void> CloseStreamTask(StreamPtr st) {
  auto c = st->CloseWithError(ClosedPipe());
  (void)co_await std::move(c);
}
}  // namespace

void Stream::Close() {
  {
    std::lock_guard lk(mu_);
    if (died_) return;
  }
  async::Spawn(sess_->ex_, CloseStreamTask(shared_from_this()));
}

netip::AddrPort Stream::LocalAddr() const { return sess_->conn_->LocalAddr(); }
netip::AddrPort Stream::RemoteAddr() const { return sess_->conn_->RemoteAddr(); }
std::string Stream::LocalAddrString() const { return sess_->conn_->LocalAddrString(); }
std::string Stream::RemoteAddrString() const { return sess_->conn_->RemoteAddrString(); }

Task<Result<void>> Stream::HandshakeSuccess() {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (sess_->PeerVersion() < 2) co_return Result<void>{};
  auto w = sess_->WriteControlFrame(frameOpenResult, id_, {});
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<void>> Stream::HandshakeFailure(std::optional<Error> e) {
  if (reported_.exchange(true)) co_return Result<void>{};
  if (!e || sess_->PeerVersion() < 2) co_return Result<void>{};
  std::string text = e->Text();
  auto w = sess_->WriteControlFrame(frameOpenResult, id_, std::vector<uint8_t>(text.begin(), text.end()));
  auto r = co_await std::move(w);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace zarvo::anytls
