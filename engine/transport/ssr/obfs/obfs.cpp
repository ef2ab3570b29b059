#include "engine/transport/ssr/obfs/obfs.h"

#include <map>
#include <mutex>

#include "engine/common/net/wrappers.h"
#include "engine/transport/ssr/obfs/internal.h"

namespace zarvo::ssr::obfs {

namespace {

struct Row {
  int overhead;
  ObfsPtr (*make)(Base);
};

const std::map<std::string, Row, std::less<>>& Registry() {
  static const std::map<std::string, Row, std::less<>> rows = {
      {"plain", {0, detail::NewPlain}},
      {"http_simple", {0, detail::NewHTTPSimple}},
      {"http_post", {0, detail::NewHTTPPost}},
      {"random_head", {0, detail::NewRandomHead}},
      {"tls1.2_ticket_auth", {5, detail::NewTLS12Ticket}},
      {"tls1.2_ticket_fastauth", {5, detail::NewTLS12Ticket}},
  };
  return rows;
}

class Plain final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
};

constexpr size_t kRandomHeadReadSize = 32768;

// random_head: one random packet first; the caller's data is held until the
// server has answered. The reader's flush and the writer's appends share
// one lock, and whoever flushes keeps flushing until nothing is held, so
// the held bytes leave in order and before any direct write.
class RandomHeadConn final : public net::ConnWrapper {
 public:
  RandomHeadConn(net::ConnPtr c, tools::SourcesPtr rnd) : ConnWrapper(std::move(c)), rnd_(std::move(rnd)) {}

  Task<Result<size_t>> Write(ConstBytes b) override {
    std::unique_lock lk(mu_);
    if (raw_sent_) {
      lk.unlock();
      auto n = co_await conn_->Write(b);
      co_return n;
    }
    held_.insert(held_.end(), b.begin(), b.end());
    if (sent_header_) {
      if (!raw_recv_ || flushing_) co_return b.size();
      flushing_ = true;
      lk.unlock();
      auto f = co_await Flush();
      if (!f) co_return Fail(f.error());
      co_return b.size();
    }
    sent_header_ = true;
    lk.unlock();
    const size_t n = rnd_->Intn(96);
    std::vector<uint8_t> head(n + 8);
    rnd_->Fill(Bytes(head.data(), n + 4));
    const uint32_t crc = ~tools::Crc32(ConstBytes(head.data(), n + 4));
    for (int i = 0; i < 4; ++i) head[n + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    auto w = co_await conn_->Write(head);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<size_t>> Read(Bytes b) override {
    if (!raw_recv_seen_) {
      std::vector<uint8_t> discard(kRandomHeadReadSize);
      // What the first answer holds is thrown away, and so is the outcome
      // of reading it: a broken connection shows on the next read.
      (void)co_await conn_->Read(discard);
      raw_recv_seen_ = true;
      std::unique_lock lk(mu_);
      raw_recv_ = true;
      if (sent_header_ && !flushing_) {
        flushing_ = true;
        lk.unlock();
        (void)co_await Flush();
      }
    }
    auto n = co_await conn_->Read(b);
    co_return n;
  }

 private:
  // Writes what is held until nothing is, then lets writes pass.
  Task<Result<void>> Flush() {
    Result<void> result;
    for (;;) {
      std::vector<uint8_t> out;
      {
        std::lock_guard lk(mu_);
        if (held_.empty() || !result) {
          held_.clear();
          raw_sent_ = true;
          flushing_ = false;
          break;
        }
        out.swap(held_);
      }
      auto w = co_await conn_->Write(out);
      if (!w) result = Fail(w.error());
    }
    co_return result;
  }

  tools::SourcesPtr rnd_;
  std::mutex mu_;
  bool sent_header_ = false;
  bool raw_recv_ = false;
  bool raw_sent_ = false;
  bool flushing_ = false;
  bool raw_recv_seen_ = false;  // the reader's own copy
  std::vector<uint8_t> held_;
};

class RandomHead final : public Obfs {
 public:
  explicit RandomHead(Base b) : rnd_(std::move(b.Rand)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override {
    return std::make_shared<RandomHeadConn>(std::move(c), rnd_);
  }

 private:
  tools::SourcesPtr rnd_;
};

}  // namespace

namespace detail {
ObfsPtr NewPlain(Base) { return std::make_shared<Plain>(); }
ObfsPtr NewRandomHead(Base b) { return std::make_shared<RandomHead>(std::move(b)); }
}  // namespace detail

Result<std::pair<ObfsPtr, int>> PickObfs(std::string_view name, Base b) {
  auto it = Registry().find(name);
  if (it == Registry().end()) return Fail(Error("Obfs " + std::string(name) + " not supported"));
  if (!b.Rand) b.Rand = tools::SystemSources(nullptr);
  return std::pair<ObfsPtr, int>(it->second.make(std::move(b)), it->second.overhead);
}

}  // namespace zarvo::ssr::obfs
