// The DNS overrides of the core settings and the listen address of the
// core's own DNS listener.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// The address the core's DNS listener uses when the settings name none:
// loopback only, unless LAN access is on.
std::string defaultDNSListen(bool allowLAN);

// "DNS listen：<reason>" (INVALID_SETTINGS) unless v is a text "IP:port"
// with an explicit IP (zone allowed) and a port 0..65535.
Result<void> validateDNSListen(const value::Value& v);
// Empty, or splits into host and a port that is the number 0.
bool dnsListenDisabled(std::string_view listen);

// One nameserver as the engine's parser reads it: its network ("udp",
// "tcp", "tls", "https", "dhcp", "system", ...) and its address.
struct ParsedNameserver {
  std::string net;
  std::string addr;
};
using NameserverParser =
    std::function<Result<std::vector<ParsedNameserver>>(const std::vector<std::string>& servers)>;
// The engine configuration's nameserver parser (rule-respecting and HTTP/3
// preference off). Installed once at start, before requests are served;
// until then a built-in reader of the same entry forms serves.
void setNameserverParser(NameserverParser parser);
// The log redaction that a parser error passes through before it is shown.
void setDNSErrorRedactor(std::function<std::string(std::string_view)> redact);

// Null, blank text, empty list, empty mapping.
bool emptyDNSValue(const value::Value& v);
// A whole number 0..2147483647 (integer or float without fraction).
bool dnsInteger(const value::Value& v);
// The texts of a list of texts (at most 1024, none blank, over 2048 bytes
// or holding CR, LF or NUL); errors name the label.
Result<std::vector<std::string>> dnsStringList(const value::Value& v, std::string_view label);
// Parses the list with the engine's nameserver parser; with bootstrap every
// non-system entry must name a plain IP address.
Result<void> validateDNSServers(const std::vector<std::string>& servers, bool bootstrap);

// Checks the overrides against the allow-list, drops empty values and
// returns the rest (none when nothing is left). Never changes its input.
Result<std::optional<value::Mapping>> cleanDNSOverrides(const std::optional<value::Mapping>& dns);

}  // namespace zarvo::coreadapter::settings
