#include "engine/constant/provider/provider.h"

namespace zarvo::constant::provider {

std::string_view String(ProviderType t) noexcept {
  switch (t) {
    case ProviderType::Proxy:
      return "Proxy";
    case ProviderType::Rule:
      return "Rule";
  }
  return "Unknown";
}

std::string_view String(VehicleType t) noexcept {
  switch (t) {
    case VehicleType::File:
      return "File";
    case VehicleType::HTTP:
      return "HTTP";
    case VehicleType::Compatible:
      return "Compatible";
    case VehicleType::Inline:
      return "Inline";
  }
  return "Unknown";
}

std::string_view String(RuleBehavior b) noexcept {
  switch (b) {
    case RuleBehavior::Domain:
      return "Domain";
    case RuleBehavior::IPCIDR:
      return "IPCIDR";
    case RuleBehavior::Classical:
      return "Classical";
  }
  return "Unknown";
}

std::string_view String(RuleFormat f) noexcept {
  switch (f) {
    case RuleFormat::YamlRule:
      return "YamlRule";
    case RuleFormat::TextRule:
      return "TextRule";
    case RuleFormat::HrsRule:
      return "HrsRule";
  }
  return "Unknown";
}

}  // namespace zarvo::constant::provider
