// The HTTP downloader: the engine's request function, run on the engine
// runtime while the calling thread waits for it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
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

// A caller on one of the runtime's loops drives a loop of its own for the
// request: it blocks its loop either way, and waiting on another loop would
// fail with one loop only and could wait in a circle when two loops each
// download at once. Any other caller waits while a runtime loop runs it.
bool OnRuntimeLoop(async::Runtime& rt) {
  for (size_t k = 0; k < rt.Size(); ++k) {
    if (rt.ContextAt(k).get_executor().running_in_this_thread()) return true;
  }
  return false;
}

Result<void> RunOnOwnLoop(std::shared_ptr<Job> job) {
  auto fut = job->done.get_future();
  boost::asio::io_context own(1);
  auto guard = boost::asio::make_work_guard(own);
  async::Spawn(own.get_executor(), Run(job));
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) own.run_one();
  // What the request still has in flight (closes) ends before the loop goes.
  guard.reset();
  own.run();
  return fut.get();
}

class Http final : public Downloader {
 public:
  Result<void> Download(const std::string& url, const std::string& dest) override {
    auto job = std::make_shared<Job>();
    job->url = url;
    job->dest = dest;
    auto& rt = async::Runtime::Default();
    if (OnRuntimeLoop(rt)) return RunOnOwnLoop(job);
    auto fut = job->done.get_future();
    async::Spawn(rt.NextExecutor(), Run(job));
    return fut.get();
  }
};

}  // namespace

std::shared_ptr<Downloader> HttpDownloader() {
  static auto d = std::make_shared<Http>();
  return d;
}

}  // namespace zarvo::geodata
