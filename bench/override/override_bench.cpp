// A provider payload of 5,000 proxies read from YAML, and a typical override
// (prefix and suffix, one renaming rule, three expressions) applied to every
// proxy mapping, with the bounds' accounting on. The goal: applying the
// override costs no more than reading the payload.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/adapter/provider/override/override.h"
#include "engine/common/structure/structure.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

namespace {

std::string Payload(int n) {
  std::string out = "proxies:\n";
  for (int i = 0; i < n; ++i) {
    const std::string id = std::to_string(i);
    out += "  - name: \"HK-" + id + " | premium\"\n";
    out += "    type: " + std::string(i % 2 ? "ss" : "vmess") + "\n";
    out += "    server: node" + id + ".example.com\n";
    out += "    port: " + std::to_string(10000 + i) + "\n";
    out += "    cipher: aes-128-gcm\n";
    out += "    password: \"p4ss-" + id + "\"\n";
    out += "    udp: true\n";
    out += "    dialer-proxy: null\n";
    out += "    plugin-opts: {mode: websocket, host: cdn.example.com, path: \"/ws\", tls: true}\n";
  }
  return out;
}

const std::string& PayloadText() {
  static const std::string text = Payload(5000);
  return text;
}

override::OverrideSchema Schema() {
  auto doc = value::ParseYAML(R"~(
additional-prefix: "[sub] "
additional-suffix: " *"
proxy-name:
  - pattern: '^HK-(\d+)'
    target: 'Hong Kong $1'
override-expr:
  - '.skip-cert-verify = true | .port += 0'
  - 'with_entries(select(.value != null))'
  - '.name = "\(.name) (\(.type))"'
)~");
  structure::DecoderOption opt{.Tag = "provider", .WeakTyping = true, .KeyRewriter = {}};
  override::OverrideSchema s;
  (void)structure::Decoder(opt).Decode(doc->AsMapping(), &s);
  return s;
}

void BM_ReadPayload(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = value::ParseYAML(PayloadText());
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_ReadPayload)->Unit(benchmark::kMillisecond);

void BM_ApplyOverride(benchmark::State& state) {
  const override::OverrideSchema schema = Schema();
  const value::Value doc = *value::ParseYAML(PayloadText());
  for (auto _ : state) {
    state.PauseTiming();
    value::Sequence proxies = doc["proxies"].AsSequence();
    state.ResumeTiming();
    for (value::Value& p : proxies) {
      if (auto err = schema.Apply(p.AsMapping())) state.SkipWithError(err->Text().c_str());
    }
    benchmark::DoNotOptimize(proxies);
    state.PauseTiming();
    const value::Value& first = proxies.front();
    if (first["name"].AsString() != "[sub] Hong Kong 0 | premium * (vmess)" || first.Find("dialer-proxy") ||
        !first["skip-cert-verify"].AsBool())
      state.SkipWithError("unexpected result");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_ApplyOverride)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
