#include "engine/rules/provider/provider.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine/common/structure/structure.h"
#include "engine/common/text/format.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"
#include "engine/rules/provider/ruleset.h"

namespace zarvo::rules::provider {

namespace fs = std::filesystem;
using constant::provider::VehicleContent;

Result<RuleBehavior> ParseBehavior(std::string_view text) {
  if (text == "domain") return RuleBehavior::Domain;
  if (text == "ipcidr") return RuleBehavior::IPCIDR;
  if (text == "classical") return RuleBehavior::Classical;
  return Fail(text::Errorf("unsupported behavior type: %s", text));
}

Result<RuleFormat> ParseRuleFormat(std::string_view text) {
  if (text.empty() || text == "yaml") return RuleFormat::YamlRule;
  if (text == "text") return RuleFormat::TextRule;
  if (text == "hrs") return RuleFormat::HrsRule;
  return Fail(text::Errorf("unsupported format type: %s", text));
}

namespace {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Fail(zarvo::Errorf("open {}: {}", path, Error::FromErrno(errno)));
  // A folder opens but reads nothing; it is no empty rule set.
  std::error_code ec;
  if (fs::is_directory(path, ec)) return Fail(zarvo::Errorf("read {}: {}", path, Error::FromErrno(EISDIR)));
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) return Fail(zarvo::Errorf("read {}: {}", path, Error::FromErrno(errno)));
  return std::move(s).str();
}

text::Time ModTime(const std::string& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  if (ec) return text::Time::Now();
  return text::Time::FromSys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t)));
}

std::mutex& MakerMu() {
  static std::mutex mu;
  return mu;
}
VehiclePtr DefaultHTTPVehicle(const HTTPVehicleOptions& o) {
  return std::make_shared<resource::HTTPVehicle>(o.url, o.path, o.proxy, o.header, o.timeout, o.sizeLimit);
}

HTTPVehicleMaker& Maker() {
  static HTTPVehicleMaker maker;
  return maker;
}

// The JSON view both kinds share; keys in this order.
std::string ProviderJSON(RuleBehavior behavior, std::string_view format, std::string_view name, int64_t count,
                         VehicleType vehicle, const text::Time& updated, const std::vector<std::string>& payload) {
  nlohmann::ordered_json j;
  j["behavior"] = std::string(constant::provider::String(behavior));
  j["format"] = std::string(format);
  j["name"] = std::string(name);
  j["ruleCount"] = count;
  j["type"] = std::string(constant::provider::String(constant::provider::ProviderType::Rule));
  j["vehicleType"] = std::string(constant::provider::String(vehicle));
  j["updatedAt"] = text::FormatRFC3339Nano(updated);
  if (!payload.empty()) j["payload"] = payload;
  return j.dump();
}

}  // namespace

// ---- file vehicle ----

async::Task<Result<VehicleContent>> FileVehicle::Read(async::Context, utils::HashType) {
  auto bytes = ReadWholeFile(path_);
  if (!bytes) co_return Fail(bytes.error());
  utils::HashType hash = utils::MakeHash(*bytes);
  co_return VehicleContent{std::move(*bytes), hash};
}

Result<void> FileVehicle::Write(std::string_view bytes) {
  fs::path p(path_);
  std::error_code ec;
  if (p.has_parent_path() && !fs::exists(p.parent_path(), ec)) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Fail(zarvo::Errorf("mkdir {}: {}", p.parent_path().string(), Error::FromCode(ec)));
    fs::permissions(p.parent_path(), fs::perms(0755), ec);
  }
  {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    if (!f) return Fail(zarvo::Errorf("open {}: {}", path_, Error::FromErrno(errno)));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) return Fail(zarvo::Errorf("write {}: {}", path_, Error::FromErrno(errno)));
  }
  // The user's own: a rule set may come from a private subscription.
  fs::permissions(path_, fs::perms(0600), ec);
  return {};
}

void SetHTTPVehicleMaker(HTTPVehicleMaker maker) {
  std::lock_guard lk(MakerMu());
  Maker() = std::move(maker);
}

// ---- rule-set provider ----

RuleSetProvider::RuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                 std::chrono::seconds interval, VehiclePtr vehicle, BundleOpener opener,
                                 ParseFunc parse)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      interval_(interval),
      vehicle_(std::move(vehicle)),
      opener_(std::move(opener)),
      parse_(std::move(parse)) {}

RuleSetProvider::~RuleSetProvider() { Close(); }

void RuleSetProvider::Close() {
  closed_.store(true);
  std::unique_ptr<platform::FileWatcher> w;
  {
    std::lock_guard lk(watch_mu_);
    w = std::move(watcher_);
  }
  if (w && std::this_thread::get_id() == watch_thread_.load()) {
    // Released from inside a report (its last reference was the report's):
    // the watcher joins its thread, so another thread lets it go.
    std::thread([w = std::move(w)]() mutable { w.reset(); }).detach();
  }
}

void RuleSetProvider::StartWatch() {
  if (vehicle_->Type() != VehicleType::File || closed_.load()) return;
  std::lock_guard lk(watch_mu_);
  if (watcher_) return;
  auto w = platform::FileWatcher::Start({vehicle_->Path()}, [weak = weak_from_this()](const std::string&) {
    auto self = weak.lock();
    if (!self) return;
    self->watch_thread_.store(std::this_thread::get_id());
    self->RefreshFile();
  });
  if (!w) {
    log::Warnln("[Provider] %s watch file error: %s", name_, w.error().Text());
    return;
  }
  watcher_ = std::move(*w);
}

void RuleSetProvider::RefreshFile() {
  if (closed_.load()) return;
  auto bytes = ReadWholeFile(vehicle_->Path());
  Result<bool> changed = bytes ? LoadBytes(*bytes, false) : Result<bool>(Fail(bytes.error()));
  if (!changed) {
    log::Errorln("[Provider] %s pull error: %s", name_, changed.error().Text());
  } else if (!*changed) {
    log::Debugln("[Provider] %s's content doesn't change", name_);
  } else {
    log::Infoln("[Provider] %s's content update", name_);
  }
}

int64_t RuleSetProvider::Count() const {
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

bool RuleSetProvider::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s && s->Match(m, helper);
}

text::Time RuleSetProvider::UpdatedAt() const {
  std::lock_guard lk(mu_);
  return updated_;
}

void RuleSetProvider::Publish(std::shared_ptr<const RuleStrategy> s) { strategy_.store(std::move(s)); }

Result<std::shared_ptr<RuleStrategy>> RuleSetProvider::ParseContent(std::string_view bytes) const {
  auto s = NewStrategy(behavior_, parse_);
  if (auto r = RulesParse(bytes, *s, format_); !r) return Fail(r.error());
  return s;
}

Result<bool> RuleSetProvider::LoadBytes(std::string_view bytes, bool write, std::optional<text::Time> updated) {
  std::shared_ptr<RuleStrategy> parsed;
  {
    std::lock_guard lk(mu_);
    const utils::HashType hash = utils::MakeHash(bytes);
    if ((has_hash_ && hash == hash_) || bytes.empty()) {
      if (write) {
        std::error_code ec;
        fs::last_write_time(vehicle_->Path(), fs::file_time_type::clock::now(), ec);
      }
      updated_ = text::Time::Now();
      return false;
    }
    auto s = ParseContent(bytes);
    if (!s) return Fail(s.error());
    if (write) {
      if (auto r = vehicle_->Write(bytes); !r) return Fail(r.error());
    }
    updated_ = updated.value_or(text::Time::Now());
    hash_ = hash;
    has_hash_ = true;
    parsed = std::move(*s);
    // Published under the load lock, so two loads publish in their order.
    strategy_.store(parsed);
  }
  auto self = weak_from_this().lock();
  if (auto t = GetTunnel(); t && self) t->RuleUpdateCallback().Emit(self);
  return true;
}

async::Task<Result<void>> RuleSetProvider::Initial() { return DoInitial(shared_from_this()); }
async::Task<Result<void>> RuleSetProvider::Update() { return DoUpdate(shared_from_this()); }

async::Task<Result<void>> RuleSetProvider::DoInitial(std::shared_ptr<RuleSetProvider> self) {
  if (self->closed_.load()) co_return Result<void>{};
  const std::string path = self->vehicle_->Path();
  std::error_code ec;
  if (fs::is_regular_file(path, ec)) {
    auto bytes = ReadWholeFile(path);
    if (bytes && self->LoadBytes(*bytes, false, ModTime(path))) {
      self->StartWatch();
      co_return Result<void>{};
    }
  }
  if (self->opener_) {
    auto entry = self->opener_();
    if (!entry) {
      log::Warnln("[Provider] %s read bundle file error: %s", self->name_, entry.error().Text());
    } else {
      auto bytes = (*entry)->ReadAll();
      Result<bool> loaded = bytes ? self->LoadBytes(*bytes, true, text::Time::FromSys((*entry)->ModTime()))
                                  : Result<bool>(Fail(bytes.error()));
      (void)(*entry)->Close();
      if (loaded) {
        log::Infoln("[Provider] %s extract successful from bundle file", self->name_);
        self->StartWatch();
        co_return Result<void>{};
      }
      log::Warnln("[Provider] %s read bundle file error: %s", self->name_, loaded.error().Text());
    }
  }
  Result<void> updated = co_await DoUpdate(self);
  self->StartWatch();
  co_return updated;
}

async::Task<Result<void>> RuleSetProvider::DoUpdate(std::shared_ptr<RuleSetProvider> self) {
  if (self->closed_.load()) co_return Result<void>{};
  utils::HashType old;
  {
    std::lock_guard lk(self->mu_);
    old = self->hash_;
  }
  async::Context ctx = async::Context::Background();
  auto content = co_await self->vehicle_->Read(ctx, old);
  if (!content) co_return Fail(content.error());
  Result<bool> loaded = self->LoadBytes(content->bytes, self->vehicle_->Type() != VehicleType::File);
  if (!loaded) co_return Fail(loaded.error());
  co_return Result<void>{};
}

std::string RuleSetProvider::MarshalJSON() const {
  return ProviderJSON(behavior_, constant::provider::String(format_), name_, Count(), vehicle_->Type(), UpdatedAt(),
                      {});
}

// ---- inline provider ----

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               ParseFunc parse)
    : name_(std::move(name)), behavior_(behavior), payload_(std::move(payload)), updated_(text::Time::Now()) {
  auto s = NewStrategy(behavior_, std::move(parse));
  RulesParseInline(payload_, *s);
  strategy_ = std::move(s);
}

namespace {
async::Task<Result<void>> Done() { co_return Result<void>{}; }
}  // namespace

async::Task<Result<void>> InlineProvider::Initial() { return Done(); }

async::Task<Result<void>> InlineProvider::Update() {
  {
    std::lock_guard lk(mu_);
    updated_ = text::Time::Now();
  }
  return Done();
}

std::string InlineProvider::MarshalJSON() const {
  text::Time updated;
  {
    std::lock_guard lk(mu_);
    updated = updated_;
  }
  return ProviderJSON(behavior_, "", name_, Count(), VehicleType::Inline, updated, payload_);
}

// ---- construction ----

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior, RuleFormat format,
                                                    std::chrono::seconds interval, VehiclePtr vehicle,
                                                    BundleOpener opener, ParseFunc parse,
                                                    const std::vector<std::string>& payload) {
  auto p = std::make_shared<RuleSetProvider>(std::move(name), behavior, format, interval, std::move(vehicle),
                                             std::move(opener), parse);
  if (!payload.empty()) {
    // Serves until the first load succeeds.
    auto s = NewStrategy(behavior, std::move(parse));
    RulesParseInline(payload, *s);
    p->Publish(std::move(s));
  }
  return p;
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

namespace {

struct RuleProviderSchema {
  std::string type, behavior, path, url, proxy, format;
  int64_t interval = 0;
  int64_t sizeLimit = 0;
  std::vector<std::string> payload;
  std::map<std::string, std::vector<std::string>> header;
  std::string pathInBundle;

  static const structure::RecordInfo& Fields() {
    using S = RuleProviderSchema;
    static const structure::RecordInfo info(
        "ruleProviderSchema",
        {
            structure::Field<&S::type>("Type", R"(provider:"type")"),
            structure::Field<&S::behavior>("Behavior", R"(provider:"behavior")"),
            structure::Field<&S::path>("Path", R"(provider:"path,omitempty")"),
            structure::Field<&S::url>("URL", R"(provider:"url,omitempty")"),
            structure::Field<&S::proxy>("Proxy", R"(provider:"proxy,omitempty")"),
            structure::Field<&S::format>("Format", R"(provider:"format,omitempty")"),
            structure::Field<&S::interval>("Interval", R"(provider:"interval,omitempty")"),
            structure::Field<&S::sizeLimit>("SizeLimit", R"(provider:"size-limit,omitempty")"),
            structure::Field<&S::payload>("Payload", R"(provider:"payload,omitempty")"),
            structure::Field<&S::header>("Header", R"(provider:"header,omitempty")"),
            structure::Field<&S::pathInBundle>("PathInBundle", R"(provider:"path-in-bundle,omitempty")"),
        });
    return info;
  }
};

// The path resolved against the home directory, when it is allowed.
Result<std::string> SafePath(std::string_view p) {
  auto& rec = path::Path();
  std::string resolved = rec.Resolve(p);
  if (!rec.IsSafePath(resolved)) return Fail(rec.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const value::Mapping& options, ParseFunc parse,
                                          BundleOpenerFactory bundle) {
  static const structure::DecoderOption opt{"provider", true, nullptr};
  RuleProviderSchema schema;
  if (auto r = structure::NewDecoder(opt).Decode(options, &schema); !r) return Fail(r.error());
  auto behavior = ParseBehavior(schema.behavior);
  if (!behavior) return Fail(behavior.error());
  auto format = ParseRuleFormat(schema.format);
  if (!format) return Fail(format.error());

  VehiclePtr vehicle;
  if (schema.type == "file") {
    auto p = SafePath(schema.path);
    if (!p) return Fail(p.error());
    vehicle = std::make_shared<FileVehicle>(*p);
  } else if (schema.type == "http") {
    std::string p = path::Path().GetPathByHash("rules", schema.url);
    if (!schema.path.empty()) {
      auto safe = SafePath(schema.path);
      if (!safe) return Fail(safe.error());
      p = *safe;
    }
    HTTPVehicleMaker maker;
    {
      std::lock_guard lk(MakerMu());
      maker = Maker();
    }
    if (!maker) maker = DefaultHTTPVehicle;
    vehicle = maker(HTTPVehicleOptions{schema.url, p, schema.proxy, schema.header, std::chrono::seconds(20),
                                       schema.sizeLimit});
  } else if (schema.type == "inline") {
    return RuleProviderPtr(NewInlineProvider(std::string(name), *behavior, std::move(schema.payload), std::move(parse)));
  } else {
    return Fail(text::Errorf("unsupported vehicle type: %s", schema.type));
  }
  BundleOpener opener = bundle ? bundle(schema.pathInBundle) : nullptr;
  return RuleProviderPtr(NewRuleSetProvider(std::string(name), *behavior, *format, std::chrono::seconds(schema.interval),
                                            std::move(vehicle), std::move(opener), std::move(parse), schema.payload));
}

}  // namespace zarvo::rules::provider
