/*
 * Checks for, downloads and re-verifies update packages. Handle takes the lock, sets the overall
 * deadline and passes control to check, download or prepare. The first two fetch and verify a
 * manifest from the server; download then streams the package to a part file, renames it to a name
 * made from its hash and stores the manifest's raw bytes beside it. prepare needs those two files
 * from an earlier download and verifies both again from disk. The network work runs as tasks on
 * the async runtime while the calling thread blocks on futures, and progress_ is the state that
 * Progress reads meanwhile.
 */
#include "core-adapter/system/updater/updater.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/release/version.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "core-adapter/subscription/dial.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "lib/tls/ssl/default_roots.h"
#include "platform/safefile.h"

#ifndef ZARVO_UPDATE_TRUST
#define ZARVO_UPDATE_TRUST ""
#endif
#ifndef ZARVO_UPDATE_ROOT
#define ZARVO_UPDATE_ROOT ""
#endif

namespace zarvo::coreadapter::updater {

namespace {

constexpr size_t kChunk = 1 << 20;
// A slow body is written (and its progress shown) at least this often.
constexpr auto kPieceTime = std::chrono::milliseconds(100);
constexpr char kPendingManifest[] = "pending-manifest.json";

// A task on ex, its result waited for later by the calling thread.
template <class T>
std::future<T> startOn(const async::Executor& ex, Task<T> task) {
  auto out = std::make_shared<std::promise<T>>();
  // The future has to be taken first, because the next statement moves the promise's pointer into
  // the task.
  auto result = out->get_future();
  async::Spawn(ex, runtime::detail::RunInto<T>(std::move(task), nullptr, std::move(out)));
  return result;
}

// Only A to F change, so "AB12" becomes "ab12". Digest::Hex yields lower case, and a manifest hash
// in either case must match it and give the same file name.
std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The name depends only on the platform and the manifest's hash, so prepare finds the package that
// download saved without a stored path.
std::string packageFileName(const std::string& platform, std::string_view sha256) {
  const char* suffix = platform == "linux" ? ".tar.gz" : platform == "android" ? ".apk" : ".exe";
  return lowerHex(sha256) + suffix;
}

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // Still a fresh name: the clock's nanoseconds.
    auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // Takes the clock value byte by byte from the lowest, starting over after eight bytes.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(t >> (8 * (i % 8)));
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0x4f gives "4f", so 8 bytes make 16 characters.
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// SHA-256 as it goes.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // Finalises the context, so it may be called once, after the last Update.
  std::string Hex() {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A context without a deadline never counts as passed.
bool deadlinePassed(const async::Context& ctx) {
  auto d = ctx.Deadline();
  return d && async::Clock::now() >= *d;
}

// A failed transfer: a time-out when a time limit ended it.
Error transferError(const async::Context& ctx, const Error& err) {
  // The clock is consulted as well as the error, so a connection that breaks with some other error
  // once the limit has passed is still reported as a time-out.
  if (deadlinePassed(ctx) || Is(err, errs::DeadlineExceeded()))
    return updateFailed("更新包下载超时，已保留当前版本");
  return updateFailed("更新包传输中断，已保留当前版本");
}

Client directClient(const Config& c, std::string route) {
  Client client;
  // The label is more than display text: transfer and download compare it with "proxy" to decide
  // on retries and time limits.
  client.route = std::move(route);
  // The system's roots as OpenSSL's default paths find them.
  client.roots = c.roots ? c.roots : ssl::DefaultPathCertPool();
  client.dial =
      c.directDial ? c.directDial : [](async::Context ctx, std::string network, std::string address) {
        return subscription::subscriptionDirectDial(std::move(ctx), std::move(network), std::move(address));
      };
  return client;
}

// A failed body read is a flag here and not an error, so the caller can tell it from a failed
// connection and give each its own message.
struct Small {
  int status = 0;
  std::string body;
  bool readFailed = false;
};

Task<Result<Small>> fetchSmall(async::Context ctx, Client client, std::string url, size_t limit) {
  auto getting = get(ctx, std::move(client), std::move(url));
  auto fetched = co_await std::move(getting);
  if (!fetched) co_return Fail(std::move(fetched.error()));
  Small out;
  out.status = fetched->response.StatusCode;
  if (out.status != 200) co_return out;
  // One byte beyond the limit makes an oversized body visible: with a limit of 100, a body of 300
  // bytes yields 101 and the caller refuses it, while exactly 100 passes.
  out.body.resize(limit + 1);
  auto reading = readUpTo(fetched->response.Body, reinterpret_cast<uint8_t*>(out.body.data()), limit + 1);
  auto n = co_await std::move(reading);
  if (!n) {
    out.readFailed = true;
    out.body.clear();
    co_return out;
  }
  out.body.resize(*n);
  co_return out;
}

// The body stays byte for byte as received, since download writes it to disk for prepare to verify
// again.
struct Fetch {
  Manifest manifest;
  std::string body;
};

Result<Fetch> fetchManifest(const async::Context& op, const Config& config, const Options& o,
                            text::Time now) {
  if (auto r = checkURL(o.URL); !r) return Fail(updateFailed(r.error().Text()));
  auto [ctx, cancel] = async::WithTimeout(op, config.limits.request);
  auto small = startOn(async::Runtime::Default().NextExecutor(),
                       fetchSmall(ctx, directClient(config, "system"), o.URL, kMaxManifestBody))
                   .get();
  cancel();
  if (!small) {
    // An API error already carries its own text and passes through unchanged; any other error
    // becomes the general connection message.
    if (protocol::AsAPIError(small.error())) return Fail(std::move(small.error()));
    return Fail(updateFailed("无法连接更新服务器，请稍后重试"));
  }
  if (small->status != 200) return Fail(updateFailed(fmt::format("更新服务器返回 HTTP {}", small->status)));
  if (small->readFailed || small->body.size() > kMaxManifestBody)
    return Fail(updateFailed("更新清单读取失败或超出限制"));
  auto m = verify(small->body, now, o);
  if (!m) return Fail(updateFailed(m.error().Text()));
  return Fetch{std::move(*m), std::move(small->body)};
}

std::string packageReply(const Manifest& m, const std::string& path) {
  return "{\"verified\":true,\"path\":" + value::QuoteJSON(path) +
         ",\"packageId\":" + value::QuoteJSON(m.packageId) +
         ",\"publisherIdentity\":" + value::QuoteJSON(m.publisherIdentity) +
         ",\"sha256\":" + value::QuoteJSON(m.sha256) + ",\"version\":" + value::QuoteJSON(m.version) +
         ",\"build\":" + std::to_string(m.build) + ",\"size\":" + std::to_string(m.size) + "}";
}

// One attempt's way out: none, or the error and whether another attempt
// may follow.
struct Outcome {
  std::optional<Error> err;
  bool retryable = false;
};

Outcome failed(std::string message, bool retryable) {
  return Outcome{updateFailed(std::move(message)), retryable};
}

// One transfer into a new "download-*.part" file of dir, hashed as it is
// written; the file is kept (its path in *part) only on success.
Outcome transfer(const async::Context& ctx, const Client& client, const Manifest& m, const std::string& dir,
                 DownloadProgress* progress, std::string* part) {
  // A bad URL is final, because a second attempt would use the same manifest and fail alike.
  if (!url::Parse(m.packageUrl)) return failed("无法创建更新包请求", false);
  const async::Executor ex = async::Runtime::Default().NextExecutor();
  auto fetched = startOn(ex, get(ctx, client, m.packageUrl)).get();
  if (!fetched) {
    if (protocol::AsAPIError(fetched.error())) return Outcome{std::move(fetched.error()), false};
    return Outcome{transferError(ctx, fetched.error()), true};
  }
  const int status = fetched->response.StatusCode;
  // Another attempt is worthwhile only after a proxy, since download then switches to the direct
  // client; the other routes would repeat the same request.
  if (status != 200) return failed(fmt::format("更新包服务器返回 HTTP {}", status), client.route == "proxy");

  const std::string path = dir + "/download-" + randomHex(8) + ".part";
  auto file = platform::RegularFile::Open(path, platform::RegularFile::Access::kWrite, /*create=*/true, 0600);
  if (!file) return failed("无法写入更新包，请检查暂存目录权限和磁盘空间", false);
  // Deletes the part file on every return below unless keep is set. It holds a reference to path,
  // so it must be declared after it.
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (!keep) (void)platform::RemoveFile(path);
    }
  } remove{path};

  // Two buffers: the network fills one while this thread writes and hashes
  // the other.
  http::BodyReaderPtr body = fetched->response.Body;
  std::vector<uint8_t> a(kChunk), b(kChunk);
  uint8_t* filling = a.data();
  uint8_t* writing = b.data();
  // One byte more than promised is enough to prove a body too long. For a size of 100 the loop
  // stops at 101 received bytes, and the size comparison then fails without reading the rest.
  const int64_t cap = m.size + 1;
  int64_t received = 0;
  Digest digest;
  std::optional<Error> readErr;
  bool writeFailed = false;
  size_t asked = static_cast<size_t>(std::min<int64_t>(kChunk, cap));
  std::future<Result<size_t>> pending = startOn(ex, readUpTo(body, filling, asked, kPieceTime));
  for (;;) {
    auto n = pending.get();
    if (!n) {
      readErr = std::move(n.error());
      break;
    }
    // Zero bytes means the body has ended, possibly short of the size; that is judged after the
    // loop.
    if (*n == 0) break;
    received += static_cast<int64_t>(*n);
    // For a package of exactly 1048576 bytes the cap is 1048577: the first full read leaves more
    // true, and the next asks for a single byte to confirm the end.
    const bool more = received < cap;
    // The swap must come before the next read starts, so that the read fills the free buffer and
    // not the one about to be written and hashed.
    std::swap(filling, writing);
    if (more) {
      asked = static_cast<size_t>(std::min<int64_t>(kChunk, cap - received));
      pending = startOn(ex, readUpTo(body, filling, asked, kPieceTime));
    }
    if (auto w = file->Write(std::string_view(reinterpret_cast<const char*>(writing), *n)); !w) {
      writeFailed = true;
      if (more) {
        // The read in flight still points into a local buffer, so it must finish before this
        // function returns. The body is closed first, to end that read, and its result is then
        // awaited and dropped.
        body->Close();
        (void)pending.get();
      }
      break;
    }
    // Only bytes that were written are hashed, and in file order, so the digest describes the
    // file's contents.
    digest.Update(writing, *n);
    if (progress) progress->Write(*n);
    if (!more) break;
  }
  const bool copied = !readErr && !writeFailed;
  // The hash comes last in the condition, so it is computed only for a complete transfer of the
  // right size.
  const bool matched = received == m.size && copied && digest.Hex() == lowerHex(m.sha256);
  // Only a matching file is flushed, as any other is about to be deleted. A failure to flush or
  // close counts as a write failure even when the hash matched.
  if (matched && !file->Sync()) writeFailed = true;
  if (!file->Close()) writeFailed = true;
  // Local write failures are reported first and are final, since another route would meet the same
  // disk. A read error comes next, and a mismatch is judged only when neither occurred.
  if (writeFailed) return failed("写入更新包失败，请检查暂存目录权限和磁盘空间", false);
  if (readErr) return Outcome{transferError(ctx, *readErr), true};
  if (matched) {
    remove.keep = true;
    *part = path;
    return {};
  }
  if (received == m.size) return failed("更新包 SHA-256 与签名清单不符，已保留当前版本", true);
  return failed(
      fmt::format("更新包大小与签名清单不符（预期 {} 字节，收到 {} 字节），已保留当前版本", m.size, received),
      true);
}

// bytes into dir/name through a temporary file of its own (0600), flushed
// and renamed over the old one.
Result<void> replaceFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  // The temporary file sits in the target's own folder, so the rename stays within one file system
  // and swaps the file in one step.
  const std::string tmp = dir + "/." + name + "." + randomHex(8) + ".tmp";
  auto f = platform::RegularFile::Open(tmp, platform::RegularFile::Access::kWrite, /*create=*/true, 0600);
  if (!f) return Fail(std::move(f.error()));
  Result<void> r = f->Write(bytes);
  if (r) r = f->Sync();
  // Close runs even after an earlier failure, but its error is kept only when there was none
  // before it.
  if (auto c = f->Close(); r && !c) r = std::move(c);
  // The rename happens only after writing, flushing and closing have all succeeded; until then the
  // old file stays as it was.
  if (r) r = platform::Rename(tmp, dir + "/" + name);
  if (!r) (void)platform::RemoveFile(tmp);
  return r;
}

// The staging folder: a real folder, not a link.
bool realFolder(const std::string& dir) {
  auto st = platform::Lstat(dir);
  return st && st->kind == platform::FileKind::kDirectory;
}

}  // namespace

std::string_view BuildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

Config ProductionConfig() {
  Config c;
  c.trust = ZARVO_UPDATE_TRUST;
  c.defaultRoot = ZARVO_UPDATE_ROOT;
#ifdef ZARVO_UPDATE_TEST_SEAM
  // Builds with tests or benchmarks only: their own publisher and server.
  if (const char* t = std::getenv("ZARVO_TEST_UPDATE_TRUST")) c.trust = t;
#endif
  // Also decides the package's file suffix, here ".tar.gz".
  c.platform = "linux";
  c.arch = std::string(BuildArch());
  c.build = release::Build();
  return c;
}

Updater::Updater(Config config) : config_(std::move(config)) {}

text::Time Updater::now() const { return config_.now ? config_.now() : text::Time::Now(); }

// Resolved anew for each operation, with any failure turned into the updater's own error kind.
Result<Options> Updater::options() const {
  auto o = resolveOptions(config_.trust, config_.defaultRoot, config_.platform, config_.arch, config_.build);
  if (!o) return Fail(updateFailed(o.error().Text()));
  return o;
}

Result<protocol::RawJSON> Updater::Handle(std::string_view method, std::string_view payload,
                                          const std::string& dataDir, const RouteFunc& route) {
  // Unknown methods are refused before the lock, so they do not wait for a running download.
  if (method != "updates.check" && method != "updates.download" && method != "updates.prepareInstall")
    return Fail(updateFailed("不支持的更新操作"));
  std::lock_guard lk(mu_);
  // The time limit starts after the lock is held, so waiting behind another operation does not use
  // it up.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), config_.limits.operation);
  Result<protocol::RawJSON> r = method == "updates.check"      ? check(ctx)
                                : method == "updates.download" ? download(ctx, payload, dataDir, route)
                                                               : prepare(dataDir);
  cancel();
  return r;
}

Result<protocol::RawJSON> Updater::Progress(std::string_view payload) const {
  auto id = downloadID(payload);
  if (!id) return Fail(updateFailed(id.error().Text()));
  return protocol::RawJSON{transferStatusJSON(progress_.query(*id))};
}

Result<protocol::RawJSON> Updater::check(const async::Context& ctx) {
  auto o = options();
  if (!o) return Fail(std::move(o.error()));
  auto f = fetchManifest(ctx, config_, *o, now());
  if (!f) return Fail(std::move(f.error()));
  const Manifest& m = f->manifest;
  return protocol::RawJSON{
      std::string("{\"verified\":true,\"available\":") + (o->build < m.build ? "true" : "false") +
      ",\"version\":" + value::QuoteJSON(m.version) + ",\"build\":" + std::to_string(m.build) +
      ",\"size\":" + std::to_string(m.size) + ",\"sha256\":" + value::QuoteJSON(m.sha256) +
      ",\"notes\":" + value::QuoteJSON(m.notes) + "}"};
}

Result<protocol::RawJSON> Updater::download(const async::Context& ctx, std::string_view payload,
                                            const std::string& dataDir, const RouteFunc& route) {
  auto o = options();
  if (!o) return Fail(std::move(o.error()));
  auto id = downloadID(payload);
  if (!id) return Fail(updateFailed(id.error().Text()));
  std::shared_ptr<DownloadProgress> progress;
  // Without an ID the download runs unobserved: progress stays null, and each later use tests for
  // that.
  if (!id->empty()) {
    progress = std::make_shared<DownloadProgress>(*id);
    progress_.publish(progress);
  }
  // Withdraws the published progress on every return, including the early failures below. It
  // refers to progress and must therefore be declared after it.
  struct Withdraw {
    CurrentProgress& current;
    const std::shared_ptr<DownloadProgress>& p;
    ~Withdraw() {
      if (p) current.withdraw(p);
    }
  } withdraw{progress_, progress};

  auto f = fetchManifest(ctx, config_, *o, now());
  if (!f) return Fail(std::move(f.error()));
  const Manifest& m = f->manifest;
  // An equal build is refused as well, before any folder is created or route chosen.
  if (m.build <= o->build) return Fail(updateFailed("当前没有可安装的新版本"));

  const std::string dir = dataDir + "/updates";
  if (!platform::MkdirAll(dir, 0700)) return Fail(updateFailed("无法创建更新暂存目录"));
  // A successful MkdirAll does not settle what the path itself is, so a link in its place is
  // refused here.
  if (!realFolder(dir)) return Fail(updateFailed("更新暂存目录不安全"));

  // An empty route function means a direct download. If both fields are set, System wins over
  // ProxyDial.
  DownloadRoute r = route ? route(m.packageUrl) : DownloadRoute{};
  Client direct = directClient(config_, "direct");
  Client first = direct;
  if (r.System) {
    first = directClient(config_, "system");
  } else if (r.ProxyDial) {
    first.route = "proxy";
    first.dial = r.ProxyDial;
    first.headerLimit = config_.limits.proxyHeaders;
  }
  const Client* client = &first;
  // Relies on the context having a deadline, which Handle gives it.
  const auto overall = *ctx.Deadline();
  std::string part;
  for (int attempt = 1;; ++attempt) {
    if (progress) progress->startAttempt(m.size, client->route);
    auto limit = config_.limits.request;
    if (client->route == "proxy") {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(overall - async::Clock::now());
      // A proxy gets at most two thirds of the time left, which keeps a share for the direct
      // attempt. With 150 seconds left it may use 100, leaving 50; with 180 left the result is
      // 120, equal to the default request limit.
      limit = std::min(limit, left * 2 / 3);
    }
    auto [actx, cancel] = async::WithTimeout(ctx, limit);
    Outcome out = transfer(actx, *client, m, dir, progress.get(), &part);
    cancel();
    if (!out.err) break;
    // This tests the overall context and not the attempt's own, so an attempt that ran into its
    // own limit can still be followed by a second one.
    if (attempt == 2 || !out.retryable || deadlinePassed(ctx)) return Fail(std::move(*out.err));
    // After a proxy the second attempt goes direct; a system or direct client is simply used
    // again. The failed attempt has already removed its part file.
    if (client->route == "proxy") client = &direct;
  }
  const std::string path = dir + "/" + packageFileName(o->platform, m.sha256);
  if (!platform::Rename(part, path)) {
    (void)platform::RemoveFile(part);
    return Fail(updateFailed("无法保存已验证更新包"));
  }
  // Written after the package is in place, because prepare starts from this file and looks for the
  // package it names.
  if (!replaceFile(dir, kPendingManifest, f->body)) return Fail(updateFailed("无法保存更新验证凭据"));
  return protocol::RawJSON{packageReply(m, path)};
}

Result<protocol::RawJSON> Updater::prepare(const std::string& dataDir) {
  auto o = options();
  if (!o) return Fail(std::move(o.error()));
  const std::string dir = dataDir + "/updates";
  // One answer covers a folder that is absent or not real, a manifest that cannot be read and one
  // that is too large.
  const Error none = updateFailed("没有可安装的已验证更新包");
  if (!realFolder(dir)) return Fail(none);
  std::string envelope;
  {
    auto f = platform::RegularFile::Open(dir + "/" + kPendingManifest, platform::RegularFile::Access::kRead,
                                         false);
    if (!f) return Fail(none);
    envelope.resize(kMaxManifestBody + 1);
    auto n = f->ReadAt(envelope.data(), envelope.size(), 0);
    if (!n || *n > kMaxManifestBody) return Fail(none);
    envelope.resize(*n);
  }
  // The stored manifest gets the same verification as a fetched one, with the present time and
  // options.
  auto m = verify(envelope, now(), *o);
  if (!m) return Fail(updateFailed(m.error().Text()));
  // The installed build may have changed since the download: a staged 42 is refused once 42 is
  // running.
  if (m->build <= o->build) return Fail(updateFailed("拒绝重复安装或降级"));

  const std::string path = dir + "/" + packageFileName(o->platform, m->sha256);
  const Error changed = updateFailed("更新文件已变化，必须重新下载");
  // Type and size are compared first, which rules out a wrong file before any hashing.
  auto st = platform::Lstat(path);
  if (!st || st->kind != platform::FileKind::kRegular || st->size != static_cast<uint64_t>(m->size))
    return Fail(changed);
  auto f = platform::RegularFile::Open(path, platform::RegularFile::Access::kRead, false);
  if (!f) return Fail(updateFailed("无法读取更新包"));
  auto opened = f->Stat();
  // Ties the open handle to the file examined above; if the path was replaced between the two
  // calls, the files differ and a new download is required.
  if (!opened || !opened->SameFile(*st)) return Fail(changed);
  Digest digest;
  std::vector<char> buf(kChunk);
  uint64_t at = 0;
  // As in transfer, the extra byte exposes a file that is too long: with 100 expected and 120
  // present, reading stops at 101 and the final check fails.
  const uint64_t cap = static_cast<uint64_t>(m->size) + 1;
  while (at < cap) {
    auto n = f->ReadAt(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - at)), at);
    if (!n) return Fail(updateFailed("安装前更新包校验失败"));
    if (*n == 0) break;
    digest.Update(buf.data(), *n);
    // A read may return less than asked for, so the offset advances by the actual count.
    at += *n;
  }
  if (at != static_cast<uint64_t>(m->size) || digest.Hex() != lowerHex(m->sha256))
    return Fail(updateFailed("安装前更新包校验失败"));
  return protocol::RawJSON{packageReply(*m, path)};
}

}  // namespace zarvo::coreadapter::updater
