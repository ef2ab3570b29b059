/*
 * Builds rule providers from configuration entries and serves matches from the strategy each one
 * holds. ParseRuleProvider decodes an entry, then returns either an inline provider, filled once
 * in its constructor, or a fetched one whose vehicle supplies the content. For the fetched kind,
 * bytes pass from the fetcher to a parser that fills a new strategy, then to apply, which swaps it
 * into the atomic strategy_ and notifies the tunnel. NewRuleSetProvider must assign fetcher_
 * before the provider is used, because loading and the update time go through it.
 */
#include "engine/rules/provider/provider.h"

#include <nlohmann/json.hpp>

#include "engine/common/structure/structure.h"
#include "engine/common/text/format.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/rules/provider/ruleset.h"

namespace zarvo::rules::provider {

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

std::mutex& MakerMu() {
  static std::mutex mu;
  return mu;
}
VehiclePtr DefaultHTTPVehicle(const HTTPVehicleOptions& o) {
  return std::make_shared<resource::HTTPVehicle>(o.url, o.path, o.proxy, o.header, o.timeout, o.sizeLimit);
}

// Hold MakerMu while touching the returned reference; it starts empty, which ParseRuleProvider
// takes to mean the default vehicle.
HTTPVehicleMaker& Maker() {
  static HTTPVehicleMaker maker;
  return maker;
}

// The JSON view both kinds share; keys in this order.
std::string ProviderJSON(RuleBehavior behavior, std::string_view format, std::string_view name, int64_t count,
                         VehicleType vehicle, const text::Time& updated,
                         const std::vector<std::string>& payload) {
  // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys by name.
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

void SetHTTPVehicleMaker(HTTPVehicleMaker maker) {
  std::lock_guard lk(MakerMu());
  Maker() = std::move(maker);
}

// ---- rule-set provider ----

RuleSetProvider::RuleSetProvider(Token, std::string name, RuleBehavior behavior, RuleFormat format,
                                 std::chrono::seconds interval, VehiclePtr vehicle)
    : name_(std::move(name)),
      behavior_(behavior),
      format_(format),
      interval_(interval),
      vehicle_(std::move(vehicle)) {}

RuleSetProvider::~RuleSetProvider() { Close(); }

// The flag goes up before the fetcher stops, so an Initial or Update call arriving meanwhile
// returns at once. The destructor calls this again after an explicit Close, so the steps must
// stand repeating.
void RuleSetProvider::Close() {
  closed_.store(true);
  if (fetcher_) (void)fetcher_->Close();
}

int64_t RuleSetProvider::Count() const {
  // The loaded copy keeps its strategy alive for this call even if a publish replaces it
  // meanwhile. Null means nothing has been published yet: a count of 0 here, no match in Match.
  auto s = strategy_.load();
  return s ? s->Count() : 0;
}

bool RuleSetProvider::Match(constant::Metadata& m, const constant::RuleMatchHelper& helper) const {
  auto s = strategy_.load();
  return s && s->Match(m, helper);
}

text::Time RuleSetProvider::UpdatedAt() const { return fetcher_->UpdatedAt(); }

void RuleSetProvider::Publish(StrategyPtr s) { strategy_.store(std::move(s)); }

void RuleSetProvider::apply(const StrategyPtr& s) {
  // Runs under the fetcher's load lock, so two loads publish in their order.
  strategy_.store(s);
  // Emitted after the store, so a listener that reads the provider finds this strategy or a later
  // one. Without a tunnel nobody is told, but the strategy still serves.
  if (auto t = GetTunnel()) t->RuleUpdateCallback().Emit(shared_from_this());
}

Result<bool> RuleSetProvider::LoadBytes(std::string_view bytes, bool write) {
  return fetcher_->Load(bytes, write);
}

namespace {

async::Task<Result<void>> Done() { co_return Result<void>{}; }

// Only the error of a fetcher call reaches the provider's caller.
template <class T>
async::Task<Result<void>> ErrorOf(async::Task<Result<T>> task) {
  // The task parameter lives in this coroutine's frame, so the fetcher's task lasts until it has
  // been awaited.
  auto r = co_await std::move(task);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

}  // namespace

// Not itself a coroutine: closed_ is checked when Initial is called, not when the task is awaited.
// A closed provider reports success without loading anything.
async::Task<Result<void>> RuleSetProvider::Initial() {
  if (closed_.load()) return Done();
  return ErrorOf(fetcher_->Initial());
}

async::Task<Result<void>> RuleSetProvider::Update() {
  if (closed_.load()) return Done();
  return ErrorOf(fetcher_->Update());
}

std::string RuleSetProvider::MarshalJSON() const {
  // The empty list keeps the configured payload out of the view, even while that payload is what
  // serves.
  return ProviderJSON(behavior_, constant::provider::String(format_), name_, Count(), vehicle_->Type(),
                      UpdatedAt(), {});
}

// ---- inline provider ----

InlineProvider::InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                               ParseFunc parse)
    : name_(std::move(name)), behavior_(behavior), payload_(std::move(payload)), updated_(text::Time::Now()) {
  // Uses the members, since the payload argument has been moved from by now. strategy_ is set here
  // and never replaced, so Match and Count need no lock.
  auto s = NewStrategy(behavior_, std::move(parse));
  RulesParseInline(payload_, *s);
  strategy_ = std::move(s);
}

async::Task<Result<void>> InlineProvider::Initial() { return Done(); }

async::Task<Result<void>> InlineProvider::Update() {
  {
    // The lock covers updated_, the one value that changes after construction; MarshalJSON copies
    // it under the same lock and builds the text after letting go.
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

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior,
                                                    RuleFormat format, std::chrono::seconds interval,
                                                    VehiclePtr vehicle, BundleOpener opener, ParseFunc parse,
                                                    const std::vector<std::string>& payload) {
  // make_shared needs a public constructor, and the private Token marks it as meant for this
  // friend function. Name and vehicle are copied because the fetcher takes the originals below;
  // provider and fetcher share one vehicle.
  auto p =
      std::make_shared<RuleSetProvider>(RuleSetProvider::Token{}, name, behavior, format, interval, vehicle);
  if (!payload.empty()) {
    // Serves until the first load succeeds.
    auto s = NewStrategy(behavior, parse);
    RulesParseInline(payload, *s);
    p->Publish(std::move(s));
  }
  // Every load fills a fresh strategy; a refused one leaves the current.
  auto parser = [behavior, format,
                 parse = std::move(parse)](std::string_view bytes) -> Result<RuleSetProvider::StrategyPtr> {
    // On a parse error the half-filled strategy is dropped here, so it never reaches a reader.
    auto s = NewStrategy(behavior, parse);
    if (auto r = RulesParse(bytes, *s, format); !r) return Fail(r.error());
    return RuleSetProvider::StrategyPtr(std::move(s));
  };
  // The fetcher's tasks hold no reference to the provider: releasing the
  // last handle closes the fetcher.
  std::weak_ptr<RuleSetProvider> weak = p;
  // The provider owns the fetcher, so a strong pointer in the callback would form a cycle and keep
  // both alive for good. Once the last handle is gone, lock() gives null and a late load is
  // discarded.
  p->fetcher_ = resource::NewFetcher<RuleSetProvider::StrategyPtr>(
      std::move(name), interval, std::move(vehicle), std::move(opener), std::move(parser),
      [weak](const RuleSetProvider::StrategyPtr& s) {
        if (auto self = weak.lock()) self->apply(s);
      });
  return p;
}

std::shared_ptr<InlineProvider> NewInlineProvider(std::string name, RuleBehavior behavior,
                                                  std::vector<std::string> payload, ParseFunc parse) {
  return std::make_shared<InlineProvider>(std::move(name), behavior, std::move(payload), std::move(parse));
}

namespace {

// One configuration entry as decoded. Which fields are read depends on type: url, proxy, header
// and sizeLimit serve only http, while an inline entry uses behavior and payload, with format
// merely checked.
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
  // Resolved before it is checked, and the resolved form is returned, so the path tested is the
  // one the vehicle receives.
  std::string resolved = rec.Resolve(p);
  if (!rec.IsSafePath(resolved)) return Fail(rec.ErrNotSafePath(resolved));
  return resolved;
}

}  // namespace

Result<RuleProviderPtr> ParseRuleProvider(std::string_view name, const value::Mapping& options,
                                          ParseFunc parse, BundleOpenerFactory bundle) {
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
    // Derived from the url, this path stands only when the entry gives none; a configured path
    // replaces it after SafePath accepts it.
    std::string p = path::Path().GetPathByHash("rules", schema.url);
    if (!schema.path.empty()) {
      auto safe = SafePath(schema.path);
      if (!safe) return Fail(safe.error());
      p = *safe;
    }
    HTTPVehicleMaker maker;
    {
      // Copied under the lock and called outside it, so a maker that itself calls
      // SetHTTPVehicleMaker does not deadlock.
      std::lock_guard lk(MakerMu());
      maker = Maker();
    }
    if (!maker) maker = DefaultHTTPVehicle;
    vehicle = maker(HTTPVehicleOptions{schema.url, p, schema.proxy, schema.header, std::chrono::seconds(20),
                                       schema.sizeLimit});
  } else if (schema.type == "inline") {
    // Inline entries end here: no vehicle, bundle opener or fetcher is made, and path, url and
    // interval are ignored.
    return RuleProviderPtr(
        NewInlineProvider(std::string(name), *behavior, std::move(schema.payload), std::move(parse)));
  } else {
    return Fail(text::Errorf("unsupported vehicle type: %s", schema.type));
  }
  BundleOpener opener = bundle ? bundle(schema.pathInBundle) : nullptr;
  // schema.payload becomes the interim list, so a file or http entry can match before its first
  // load.
  return RuleProviderPtr(NewRuleSetProvider(std::string(name), *behavior, *format,
                                            std::chrono::seconds(schema.interval), std::move(vehicle),
                                            std::move(opener), std::move(parse), schema.payload));
}

}  // namespace zarvo::rules::provider
