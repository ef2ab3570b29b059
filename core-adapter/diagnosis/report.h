// The node diagnosis report: one stage after another (entry DNS, entry
// connection, node protocol, authentication, node TLS, target TLS, URL test)
// with what was observed at each, and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/dns/dns_record.h"

namespace zarvo::coreadapter::diagnosis {

using coredns::EntryDNSReference;
using coredns::EntryResolution;

struct DiagnosisEvent {
  std::string at;  // report time
  std::string status;
  std::string message;
  std::string address;
  std::optional<int64_t> delayMs;
  bool packetTtlUnavailable = false;
};

struct DiagnosisConnectionAttempt {
  std::string address;
  std::string network;
  std::string status;
  bool firstResponse = false;
  std::optional<int64_t> delayMs;
  std::optional<int64_t> delayUs;
  std::optional<int64_t> waitUs;
  std::string error;
};

struct DiagnosisStep {
  std::vector<DiagnosisEvent> events;
  // Absent and empty differ when steps merge: an empty list replaces.
  std::optional<std::vector<DiagnosisConnectionAttempt>> connectionAttempts;
  std::optional<EntryResolution> resolution;
  bool entryAddressUnavailable = false;
  std::optional<EntryDNSReference> reference;
  std::string id;
  std::string status;
  std::string message;
  std::optional<int64_t> delayMs;
  std::vector<std::string> addresses;
  std::string actualAddress;
  std::string observedAddress;
  // Present but empty when the peer had to be hidden.
  std::optional<std::string> handshakeAddress;
  std::string addressWarning;
  int statusCode = 0;
  std::vector<std::string> upstreams;
  std::string source;
  std::optional<bool> cached;
  std::vector<std::string> primaryUpstreams;
  std::string primaryError;
};

struct NodeDiagnosis {
  std::string requestId;
  std::string name;
  std::string type;
  std::string status;
  std::string startedAt;
  std::string finishedAt;
  std::vector<DiagnosisStep> steps;
  std::optional<int64_t> delay;
  std::string error;
};

// RFC 3339 in UTC, up to nine fraction digits, trailing zeros dropped.
std::string reportTime(std::chrono::system_clock::time_point t);

void appendJSON(std::string& out, const DiagnosisEvent& e);
void appendJSON(std::string& out, const DiagnosisConnectionAttempt& a);
void appendJSON(std::string& out, const DiagnosisStep& s);
void appendJSON(std::string& out, const NodeDiagnosis& d);
std::string reportJSON(const NodeDiagnosis& d);

}  // namespace zarvo::coreadapter::diagnosis
