// The HTTP downloader: the engine's request function, run on the engine
// runtime while the calling thread waits for it.
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <atomic>
#include <future>
#include <optional>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"

namespace zarvo::geodata {

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(90);

struct Job {
  std::string url, dest;
  std::promise<Result<void>> done;
};

async::Task<Result<void>> Fetch(std::shared_ptr<Job> job) {
  auto limit = async::WithTimeout(async::Context::Background(), kDownloadLimit);
  async::Context ctx = limit.first;
  auto cancel = limit.second;  // a named copy: clang 14 lambdas cannot capture bindings
  auto req = http::HttpRequest(ctx, job->url, "GET", {}, "");
  auto resp = co_await std::move(req);
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  http::ResponsePtr r = *resp;
  auto finish = [&](Result<void> out) {
    r->Close();
    cancel();
    return out;
  };
  // An error page is not the file.
  if (r->StatusCode < 200 || r->StatusCode > 299) {
    co_return finish(Fail(text::Errorf("unexpected status %s", r->Status)));
  }
  std::ofstream f(job->dest, std::ios::binary | std::ios::trunc);
  if (!f) co_return finish(Fail(Error("create " + job->dest + ": cannot create file")));
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return finish(Fail(n.error()));  // a cut-off body among them
    }
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(*n));
    if (!f) co_return finish(Fail(Error("write " + job->dest + ": write failed")));
    total += *n;
  }
  f.close();
  if (!f) co_return finish(Fail(Error("write " + job->dest + ": write failed")));
  // The announced length must have arrived whole.
  if (std::string cl = r->Get("Content-Length"); !cl.empty() && !r->Uncompressed) {
    auto want = text::ParseUint(cl, 10, 64);
    if (want && *want != total) co_return finish(Fail(errs::UnexpectedEOF()));
  }
  co_return finish({});
}

async::Task<void> Run(std::shared_ptr<Job> job) {
  auto t = Fetch(job);
  auto r = co_await std::move(t);
  job->done.set_value(std::move(r));
}

class Http final : public Downloader {
  std::atomic<size_t> next_{0};

 public:
  Result<void> Download(const std::string& url, const std::string& dest) override {
    auto job = std::make_shared<Job>();
    job->url = url;
    job->dest = dest;
    auto fut = job->done.get_future();
    // Never wait on the loop that has to run the request (a caller on an
    // I/O thread would otherwise wait for itself).
    auto& rt = async::Runtime::Default();
    std::optional<async::Executor> ex;
    // One start per call, then each loop in turn: with two loops, stepping
    // the start inside the walk would ask the same loop twice.
    const size_t start = next_++;
    for (size_t k = 0; k < rt.Size() && !ex; ++k) {
      auto e = rt.ContextAt((start + k) % rt.Size()).get_executor();
      if (!e.running_in_this_thread()) ex = e;
    }
    if (!ex) return Fail(Error("download: no other I/O thread to run the request"));
    async::Spawn(*ex, Run(job));
    return fut.get();
  }
};

}  // namespace

std::shared_ptr<Downloader> HttpDownloader() {
  static auto d = std::make_shared<Http>();
  return d;
}

}  // namespace zarvo::geodata
