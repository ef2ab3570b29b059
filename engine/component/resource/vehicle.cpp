/*
 * Reads provider content from a local file or over HTTP and writes local copies, returning the
 * bytes with their MD5. A download looks up the URL's stored ETag, sends the request, shows the
 * response to the hook, judges the status, reads the body under a size limit, and only then
 * records the new ETag with the body's hash. That order keeps refused or partial bodies out of the
 * cache. The ETag switch and the cache override are process-wide, guarded by an atomic and a
 * mutex.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/http/http.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/resource/internal.h"
#include "engine/component/resource/resource.h"
#include "platform/fileio.h"

namespace zarvo::resource {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_etag{false};
std::mutex g_cache_mu;
std::shared_ptr<cachefile::CacheFile> g_cache;

std::shared_ptr<cachefile::CacheFile> CacheFile() {
  {
    // The pointer is copied under the lock, so the caller's cache stays alive even if SetCacheFile
    // replaces it during a download.
    std::lock_guard lk(g_cache_mu);
    if (g_cache) return g_cache;
  }
  return cachefile::Cache();
}

Error SizeLimitError(int64_t limit) {
  return text::Errorf("response body is larger than the size limit of %d bytes", limit);
}

}  // namespace

void SetETag(bool on) { g_etag.store(on); }
bool ETag() { return g_etag.load(); }

void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache) {
  std::lock_guard lk(g_cache_mu);
  g_cache = std::move(cache);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  // Opening a folder for reading can succeed on Linux and fail only at the first read, so it is
  // checked up front.
  if (fs::is_directory(path, ec)) return Fail(zarvo::Errorf("read {}: {}", path, Error::FromErrno(EISDIR)));
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(zarvo::Errorf("open {}: {}", path, Error::FromErrno(errno)));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return Fail(zarvo::Errorf("read {}: {}", path, Error::FromErrno(errno)));
  return std::move(s).str();
}

std::optional<text::Time> ModTime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return text::Time::FromSys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t)));
}

Result<void> safeWrite(const std::string& path, std::string_view bytes) {
  fs::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    // Each missing folder is made 0755 (less the umask), as mkdir -p does.
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Fail(zarvo::Errorf("mkdir {}: {}", p.parent_path().string(), Error::FromCode(ec)));
  }
  // A new copy is the user's own (0600): it holds subscription content.
  return platform::WriteFileAtomic(path, bytes, 0600);
}

// ---- file vehicle ----

async::Task<Result<VehicleContent>> FileVehicle::Read(async::Context, utils::HashType) {
  auto bytes = ReadWholeFile(path_);
  if (!bytes) co_return Fail(bytes.error());
  utils::HashType hash = utils::MakeHash(*bytes);
  co_return VehicleContent{std::move(*bytes), hash};
}

// ---- download vehicle ----

HTTPVehicle::HTTPVehicle(std::string url, std::string path, std::string proxy, Header header,
                         std::chrono::nanoseconds timeout, int64_t sizeLimit, InRead inRead)
    : url_(std::move(url)),
      path_(std::move(path)),
      proxy_(std::move(proxy)),
      header_(std::move(header)),
      timeout_(timeout),
      sizeLimit_(sizeLimit),
      inRead_(std::move(inRead)) {}

async::Task<Result<VehicleContent>> HTTPVehicle::Read(async::Context ctx, utils::HashType old) {
  // The vehicle may be shared; the read keeps its own copy of the settings.
  auto self = std::make_shared<const HTTPVehicle>(*this);
  return DoRead(std::move(self), std::move(ctx), old);
}

async::Task<Result<VehicleContent>> HTTPVehicle::DoRead(std::shared_ptr<const HTTPVehicle> self, async::Context ctx,
                                                        utils::HashType old) {
  auto limited = async::WithTimeout(ctx, self->timeout_);
  async::Context rctx = limited.first;
  async::CancelFunc cancel = limited.second;
  Header header = self->header_;
  bool conditional = false;
  std::shared_ptr<cachefile::CacheFile> cache;
  if (ETag() && old.IsValid()) {
    cache = CacheFile();
    cachefile::EtagWithHash rec = cache->GetETagWithHash(self->url_);
    // The hashes must match: a record left by a body the caller did not keep would otherwise bring
    // a 304 for content the caller lacks.
    if (rec.Hash == old && !rec.ETag.empty()) {
      header["If-None-Match"] = {rec.ETag};
      conditional = true;
    }
  }
  std::vector<http::Option> opts;
  if (!self->proxy_.empty()) opts.push_back(http::WithSpecialProxy(self->proxy_));
  auto req = http::HttpRequest(rctx, self->url_, "GET", std::move(header), "", std::move(opts));
  auto resp = co_await std::move(req);
  if (!resp) {
    cancel();
    co_return Fail(resp.error());
  }
  http::ResponsePtr r = *resp;
  // Every exit after the response arrives goes through here, so the connection and the timeout are
  // released on errors too.
  auto finish = [&](Result<VehicleContent> out) {
    r->Close();
    cancel();
    return out;
  };
  if (self->inRead_) self->inRead_(*r);
  // An unrequested 304 falls through to the next check and fails, since there is no known content
  // it could stand for.
  if (r->StatusCode == 304 && conditional) co_return finish(VehicleContent{std::string(), old});
  if (r->StatusCode < 200 || r->StatusCode > 299) co_return finish(Fail(Error(r->Status)));

  // A body is read whole or not at all: past the limit, or cut short by the
  // server, it is an error and nothing of it is used.
  const int64_t limit = self->sizeLimit_ > 0 ? std::min(self->sizeLimit_, kMaxBodySize) : kMaxBodySize;
  std::optional<uint64_t> announced;
  // For a body unpacked on the way in, Content-Length counts the packed bytes and cannot be
  // compared with body.size().
  if (std::string cl = r->Get("Content-Length"); !cl.empty() && !r->Uncompressed) {
    if (auto n = text::ParseUint(cl, 10, 64)) announced = *n;
  }
  if (announced && *announced > static_cast<uint64_t>(limit)) co_return finish(Fail(SizeLimitError(limit)));
  std::string body;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await r->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      co_return finish(Fail(n.error()));
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Needed besides the check above because a chunked or unpacked body has no usable length. At
    // most one 64 KiB buffer is held beyond the limit.
    if (body.size() > static_cast<uint64_t>(limit)) co_return finish(Fail(SizeLimitError(limit)));
  }
  // Catches an early end that the reader reports as a normal one: 100 announced, 5 received.
  if (announced && *announced != body.size()) co_return finish(Fail(errs::UnexpectedEOF()));
  utils::HashType hash = utils::MakeHash(body);
  if (ETag()) {
    // The cache is still unset when there was no valid old hash to look up, as on a first
    // download.
    if (!cache) cache = CacheFile();
    cache->SetETagWithHash(self->url_, hash, r->Get("ETag"), text::Time::Now());
  }
  co_return finish(VehicleContent{std::move(body), hash});
}

}  // namespace zarvo::resource
