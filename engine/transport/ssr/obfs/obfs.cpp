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
// server has answered, then sent from the reader's side. The held bytes and
// the writes go through one OrderedWriter, so they leave in order.
class RandomHeadConn final : public net::ConnWrapper {
 public:
  RandomHeadConn(net::ConnPtr c, tools::SourcesPtr rnd) : ConnWrapper(std::move(c)), rnd_(std::move(rnd)) {}

  Task<Result<size_t>> Write(ConstBytes b) override {
    std::unique_lock lk(mu_);
    if (sent_header_ && raw_recv_) {
      if (!w_.Claim()) {
        (void)w_.Enqueue(b);
        co_return b.size();
      }
      lk.unlock();
      auto n = co_await conn_->Write(b);
      auto rest = co_await w_.Drain(conn_);
      if (!n) co_return Fail(n.error());
      if (!rest) co_return Fail(rest.error());
      co_return b.size();
    }
    if (sent_header_) {
      held_.insert(held_.end(), b.begin(), b.end());
      co_return b.size();
    }
    sent_header_ = true;
    const size_t n = rnd_->Intn(96);
    std::vector<uint8_t> head(n + 8);
    rnd_->Fill(Bytes(head.data(), n + 4));
    const uint32_t crc = ~tools::Crc32(ConstBytes(head.data(), n + 4));
    for (int i = 0; i < 4; ++i) head[n + 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
    bool go = w_.Enqueue(head);
    if (raw_recv_) {
      go = w_.Enqueue(b) || go;
    } else {
      held_.insert(held_.end(), b.begin(), b.end());
    }
    lk.unlock();
    if (go) {
      auto d = co_await w_.Drain(conn_);
      if (!d) co_return Fail(d.error());
    }
    co_return b.size();
  }

  Task<Result<size_t>> Read(Bytes b) override {
    if (!answered_) {
      std::vector<uint8_t> discard(kRandomHeadReadSize);
      // What the first answer holds is thrown away, and so is the outcome
      // of reading it and of the flush: a broken connection shows on the
      // next read.
      (void)co_await conn_->Read(discard);
      answered_ = true;
      std::unique_lock lk(mu_);
      raw_recv_ = true;
      bool go = false;
      if (sent_header_) {
        go = w_.Enqueue(held_);
        held_.clear();
      }
      lk.unlock();
      if (go) (void)co_await w_.Drain(conn_);
    }
    auto n = co_await conn_->Read(b);
    co_return n;
  }

 private:
  tools::SourcesPtr rnd_;
  std::mutex mu_;
  OrderedWriter w_{mu_};
  bool sent_header_ = false;
  bool raw_recv_ = false;
  std::vector<uint8_t> held_;
  bool answered_ = false;  // the reader's own copy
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

Task<Result<void>> OrderedWriter::Drain(net::ConnPtr c) {
  for (;;) {
    std::vector<uint8_t> out;
    {
      std::lock_guard lk(mu_);
      if (pending_.empty()) {
        writing_ = false;
        co_return Result<void>{};
      }
      out.swap(pending_);
    }
    auto w = co_await c->Write(out);
    if (!w) {
      std::lock_guard lk(mu_);
      pending_.clear();
      writing_ = false;
      co_return Fail(w.error());
    }
  }
}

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
