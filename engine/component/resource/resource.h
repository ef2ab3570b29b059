// Provider content: the vehicles it comes from (a local file, or a download
// kept as a local copy and fetched conditionally by ETag) and the Fetcher
// that keeps a provider's parsed content current: first load, file watch or
// periodic pull with back-off, unchanged bytes recognised by their MD5.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/async/runtime.h"
#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::http {
class Response;
}
namespace zarvo::cachefile {
class CacheFile;
}

namespace zarvo::resource {

using constant::provider::BundleOpener;
using constant::provider::Vehicle;
using constant::provider::VehicleContent;
using constant::provider::VehiclePtr;
using constant::provider::VehicleType;

// Bodies are never read past this, whatever the configured size limit.
inline constexpr int64_t kMaxBodySize = int64_t{64} << 20;

// Writes a provider's local copy: missing folders are made (0755), then the
// file is replaced atomically (a temporary file in the same folder, synced
// and renamed over it). New files get mode 0666; an existing file keeps its
// mode.
Result<void> safeWrite(const std::string& path, std::string_view bytes);

// The engine-wide ETag switch (`etag-support`), and the cache file the
// download vehicle keeps ETags in (cachefile::Cache() unless set).
void SetETag(bool on);
bool ETag();
void SetCacheFile(std::shared_ptr<cachefile::CacheFile> cache);

class FileVehicle final : public Vehicle {
 public:
  explicit FileVehicle(std::string path) : path_(std::move(path)) {}
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return {}; }
  // The whole file and its MD5; a read error comes with a zero hash.
  async::Task<Result<VehicleContent>> Read(async::Context ctx, utils::HashType old) override;
  VehicleType Type() const override { return VehicleType::File; }
  std::string Url() const override { return "file://" + path_; }
  Result<void> Write(std::string_view bytes) override { return safeWrite(path_, bytes); }

 private:
  std::string path_;
};

class HTTPVehicle final : public Vehicle {
 public:
  using Header = std::map<std::string, std::vector<std::string>>;
  // Given every response before its status is judged (subscription info).
  using InRead = std::function<void(const http::Response&)>;

  HTTPVehicle(std::string url, std::string path, std::string proxy, Header header,
              std::chrono::nanoseconds timeout, int64_t sizeLimit, InRead inRead = nullptr);
  std::string Path() const override { return path_; }
  std::string Proxy() const override { return proxy_; }
  // The conditional download: "If-None-Match" with the stored ETag when it
  // belongs to `old`; a 304 to such a request is "unchanged" (no bytes, `old`
  // as hash). Bodies over the size limit (or 64 MiB) and bodies cut short
  // are errors, and nothing is stored for them.
  async::Task<Result<VehicleContent>> Read(async::Context ctx, utils::HashType old) override;
  VehicleType Type() const override { return VehicleType::HTTP; }
  std::string Url() const override { return url_; }
  Result<void> Write(std::string_view bytes) override { return safeWrite(path_, bytes); }

 private:
  static async::Task<Result<VehicleContent>> DoRead(std::shared_ptr<const HTTPVehicle> self,
                                                    async::Context ctx, utils::HashType old);
  std::string url_, path_, proxy_;
  Header header_;
  std::chrono::nanoseconds timeout_;
  int64_t sizeLimit_;
  InRead inRead_;
};

// The type-independent part of Fetcher; content travels type-erased.
class FetcherCore : public std::enable_shared_from_this<FetcherCore> {
 public:
  using Content = std::shared_ptr<const void>;
  using Parser = std::function<Result<Content>(std::string_view bytes)>;
  using OnUpdate = std::function<void(const Content&)>;
  struct Updated {
    Content content;  // none when unchanged
    bool same = false;
  };

  FetcherCore(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle, BundleOpener bundle,
              Parser parser, OnUpdate onUpdate);
  ~FetcherCore();

  async::Task<Result<Content>> Initial();
  async::Task<Result<Updated>> Update();
  // Applies bytes obtained elsewhere as a pull would (writing the local copy
  // when asked); true when they changed the content.
  Result<bool> Load(std::string_view bytes, bool updateFile);
  Result<void> Close();

  const std::string& Name() const { return name_; }
  const VehiclePtr& Vehicle() const { return vehicle_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  text::Time UpdatedAt() const;
  utils::HashType Hash() const;
  // Failed pulls counted since the last success (the back-off's attempts).
  uint64_t Attempts() const { return attempts_.load(); }
  // The delay after n failed pulls: min(interval, 10 s) doubled n times, at
  // most the interval.
  std::chrono::nanoseconds RetryDelay(uint64_t n) const;

 private:
  struct Loaded {
    Content content;
    bool same = false;
  };
  Result<Loaded> loadBuf(const std::optional<std::string>& bytes, const utils::HashType& hash,
                         bool updateFile);
  Result<void> startPullLoop(bool force);
  static async::Task<void> pullLoop(std::shared_ptr<FetcherCore> self, bool force);
  static async::Task<void> updateWithLog(std::shared_ptr<FetcherCore> self);
  static async::Task<Result<Updated>> DoUpdate(std::shared_ptr<FetcherCore> self);
  static async::Task<Result<Content>> DoInitial(std::shared_ptr<FetcherCore> self);

  async::Context ctx_;
  async::CancelFunc cancel_;
  std::string name_;
  VehiclePtr vehicle_;
  BundleOpener bundle_;
  Parser parser_;
  OnUpdate onUpdate_;
  std::chrono::nanoseconds interval_;
  std::atomic<uint64_t> attempts_{0};

  mutable std::mutex loadBufMutex_;  // guards hash_ and updatedAt_
  text::Time updatedAt_;
  bool updated_ = false;
  utils::HashType hash_;

  struct Watch;
  std::mutex watchMu_;
  std::shared_ptr<Watch> watch_;
};

// Keeps a provider's content of type T current.
template <class T>
class Fetcher {
 public:
  using Parser = std::function<Result<T>(std::string_view bytes)>;
  using OnUpdate = std::function<void(const T&)>;
  struct Updated {
    std::optional<T> content;  // none when unchanged
    bool same = false;
  };

  // Makes the fetcher; starts nothing.
  static std::shared_ptr<Fetcher> New(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                                      BundleOpener bundle, Parser parser, OnUpdate onUpdate) {
    auto f = std::shared_ptr<Fetcher>(new Fetcher());
    FetcherCore::Parser p = [parser =
                                 std::move(parser)](std::string_view bytes) -> Result<FetcherCore::Content> {
      auto r = parser(bytes);
      if (!r) return Fail(r.error());
      return std::static_pointer_cast<const void>(std::make_shared<const T>(std::move(*r)));
    };
    FetcherCore::OnUpdate u;
    if (onUpdate) {
      u = [onUpdate = std::move(onUpdate)](const FetcherCore::Content& c) {
        onUpdate(*static_cast<const T*>(c.get()));
      };
    }
    f->core_ = std::make_shared<FetcherCore>(std::move(name), interval, std::move(vehicle), std::move(bundle),
                                             std::move(p), std::move(u));
    return f;
  }

  // The first load (local copy, bundle, then the vehicle); starts the file
  // watch or the pull task.
  async::Task<Result<T>> Initial() { return InitialOf(core_); }
  // One pull now.
  async::Task<Result<Updated>> Update() { return UpdateOf(core_); }
  Result<bool> Load(std::string_view bytes, bool updateFile) { return core_->Load(bytes, updateFile); }
  ~Fetcher() { (void)core_->Close(); }
  Result<void> Close() { return core_->Close(); }
  const std::string& Name() const { return core_->Name(); }
  const VehiclePtr& Vehicle() const { return core_->Vehicle(); }
  constant::provider::VehicleType VehicleType() const { return core_->VehicleType(); }
  text::Time UpdatedAt() const { return core_->UpdatedAt(); }
  const FetcherCore& Core() const { return *core_; }

 private:
  Fetcher() = default;
  static async::Task<Result<T>> InitialOf(std::shared_ptr<FetcherCore> core) {
    auto t = core->Initial();
    auto r = co_await std::move(t);
    if (!r) co_return Fail(r.error());
    if (!*r) co_return T{};
    co_return *static_cast<const T*>(r->get());
  }
  static async::Task<Result<Updated>> UpdateOf(std::shared_ptr<FetcherCore> core) {
    auto t = core->Update();
    auto r = co_await std::move(t);
    if (!r) co_return Fail(r.error());
    Updated u;
    u.same = r->same;
    if (r->content) u.content = *static_cast<const T*>(r->content.get());
    co_return u;
  }
  std::shared_ptr<FetcherCore> core_;
};

template <class T>
std::shared_ptr<Fetcher<T>> NewFetcher(std::string name, std::chrono::nanoseconds interval,
                                       VehiclePtr vehicle, BundleOpener bundle,
                                       typename Fetcher<T>::Parser parser,
                                       typename Fetcher<T>::OnUpdate onUpdate) {
  return Fetcher<T>::New(std::move(name), interval, std::move(vehicle), std::move(bundle), std::move(parser),
                         std::move(onUpdate));
}

}  // namespace zarvo::resource
