// A 10,000-link base64 subscription of mixed schemes converted to option
// maps, next to reading the equivalent 10,000-entry YAML `proxies` document
// (the two roads a subscription body takes).
#include <benchmark/benchmark.h>

#include <string>

#include "engine/common/convert/convert.h"
#include "engine/common/text/encoding.h"
#include "engine/common/value/yaml.h"

using namespace zarvo;

namespace {

constexpr int kLinks = 10000;

std::string Links() {
  std::string body;
  std::string vmess_json = text::StdEncoding.EncodeToString(std::string_view(
      R"({"v":"2","ps":"VM","add":"v.example.com","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","net":"ws","type":"none","host":"v.example.com","path":"/ws?ed=2048","tls":"tls","sni":"v.example.com"})"));
  for (int i = 0; i < kLinks; i++) {
    std::string n = std::to_string(i);
    switch (i % 6) {
      case 0: body += "ss://YWVzLTI1Ni1nY206cGFzc3dvcmQ@ss" + n + ".example.com:8388#SS%20" + n + "\n"; break;
      case 1: body += "vmess://" + vmess_json + "\n"; break;
      case 2:
        body += "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl" + n +
                ".example.com:443?security=reality&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
                "&sni=www.example.com&fp=chrome&type=grpc&serviceName=g&flow=xtls-rprx-vision#VL" + n + "\n";
        break;
      case 3: body += "trojan://password@tr" + n + ".example.com:443?sni=tr.example.com&type=ws&path=%2Fws#TR" + n + "\n"; break;
      case 4: body += "hysteria2://pass@hy" + n + ".example.com:443,20000-30000/?sni=hy.example.com&obfs=salamander&obfs-password=x#HY" + n + "\n"; break;
      default: body += "tuic://uuid:pw@tu" + n + ".example.com:443?congestion_control=bbr&alpn=h3#TU" + n + "\n"; break;
    }
  }
  return text::StdEncoding.EncodeToString(body);
}

const std::string& Body() {
  static const std::string body = Links();
  return body;
}

// The same proxies as a configuration document.
const std::string& Yaml() {
  static const std::string yaml = [] {
    auto proxies = *convert::ConvertsV2Ray(Body());
    value::Sequence seq;
    for (auto& p : proxies) seq.emplace_back(std::move(p));
    value::Mapping doc;
    doc.Set("proxies", std::move(seq));
    return value::ToYAML(value::Value(std::move(doc)));
  }();
  return yaml;
}

void BM_ConvertShareLinks(benchmark::State& state) {
  for (auto _ : state) {
    auto r = convert::ConvertsV2Ray(Body());
    if (!r || r->size() != kLinks) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(BM_ConvertShareLinks)->Unit(benchmark::kMillisecond);

void BM_ReadYamlProxies(benchmark::State& state) {
  const std::string& yaml = Yaml();
  for (auto _ : state) {
    auto r = value::ParseYAML(yaml);
    if (!r) state.SkipWithError("yaml failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kLinks);
}
BENCHMARK(BM_ReadYamlProxies)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
