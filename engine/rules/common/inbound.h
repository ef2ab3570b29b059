// Rules on what the engine knows of the flow itself: the inbound that
// accepted it (name, user, kind), its network, its rematch name, and the
// final catch-all. Names compare exactly (letter case included).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rules/common/base.h"

namespace zarvo::rules::common {

// A "/"-separated list of names tested against one text of the flow.
class NameList : public Base {
 public:
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return type_; }
  const std::vector<std::string>& Names() const { return names_; }

  // type is InName, InUser or RematchName.
  NameList(constant::RuleType type, std::vector<std::string> names, std::string adapter, std::string payload)
      : type_(type), names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}

 private:
  constant::RuleType type_;
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

// The flow's inbound kind is one of the kinds.
class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // Upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }
  const std::vector<constant::Type>& Types() const { return types_; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

// The flow's network is TCP, or UDP.
class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata& m, const constant::RuleMatchHelper& h) const override;
  // "tcp" or "udp".
  std::string Payload() const override;
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// MATCH: every flow; placed last to name the outbound for the rest. (A C++
// class cannot be called Match and have a Match member.)
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override {
    return {true, adapter_};
  }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

// Lists split at "/", each name trimmed of white space; an empty name fails
// with "in name couldn't be empty", "in user couldn't be empty" or
// "rematch name couldn't be empty".
Result<std::shared_ptr<NameList>> NewInName(std::string_view payload, std::string_view adapter);
Result<std::shared_ptr<NameList>> NewInUser(std::string_view payload, std::string_view adapter);
Result<std::shared_ptr<NameList>> NewRematchName(std::string_view payload, std::string_view adapter);
// Inbound keywords, any case; "SOCKS" stands for SOCKS4 and SOCKS5. "in type
// couldn't be empty"; "unknown type: <KEYWORD>".
Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter);
// "TCP" or "UDP" in any case; otherwise "unsupported network type, only
// TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string_view adapter);
std::shared_ptr<MatchRule> NewMatch(std::string_view adapter);

}  // namespace zarvo::rules::common
