// The snapshot record the desktop host polls, and the capability table.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core-adapter/runtime/core_state.h"
#include "core-adapter/runtime/ports.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"

namespace zarvo::statistic {
struct TrackerInfo;
using TrackerInfoPtr = std::shared_ptr<TrackerInfo>;
class Manager;
}  // namespace zarvo::statistic

namespace zarvo::coreadapter::snapshot {

inline constexpr std::string_view kCoreVersion = "Harlun v1.19.34";
// The engine's own version text, set when the core initialises.
inline constexpr std::string_view kEngineVersionText = "v1.19.34";
// The engine's source commit this core is built from.
inline constexpr std::string_view kCoreCommit = "5b0f6c1e3d2a49870e1f4c6b8a2d9e7f30c5a1b4";

struct RecordCounts {
  int64_t connections = 0;
  int64_t tcp = 0;
  int64_t udp = 0;
  int64_t requests = 0;
  int64_t dns = 0;
};

struct Snapshot {
  std::string dns_listen;
  std::optional<runtime::PortFallback> port_fallback;
  settings::PortSettings ports{0, 0, 0, 0, 0};
  std::string instance_id;
  runtime::CoreState state = runtime::CoreState::Stopped;
  uint64_t generation = 0;
  std::string profile_id;
  std::string revision;
  std::string mode;
  std::string started_at;
  bool system_proxy = false;
  bool tun = false;
  bool allow_lan = false;
  int64_t port = 0;
  std::string local_ip;
  int64_t up = 0, down = 0, upload_total = 0, download_total = 0, up_peak = 0, down_peak = 0;
  uint64_t memory = 0;
  std::string sampled_at;
  // Groups, nodes and connections are written as JSON arrays as they are
  // (empty while the engine is stopped).
  std::string groups_json = "[]";
  std::string nodes_json = "[]";
  std::string connections_json = "[]";
  RecordCounts record_counts;
  std::map<std::string, bool> capabilities;
  std::string last_error;
};

namespace detail {
// A JSON string literal appended to out, escaped as QuoteJSON escapes it.
void AppendQuoted(std::string& out, std::string_view s);
// A moment in UTC as RFC 3339 with up to nine fraction digits, trailing
// zeros dropped ("2027-01-15T08:00:00.12Z").
void AppendTimeUTC(std::string& out, int64_t unix_seconds, int32_t nanos);
// Writes one JSON object at the end of out, member by member.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  void Key(std::string_view key);
  void String(std::string_view key, std::string_view v) {
    Key(key);
    AppendQuoted(out_, v);
  }
  void Raw(std::string_view key, std::string_view json) {
    Key(key);
    out_ += json;
  }
  void Int(std::string_view key, int64_t v);
  void Bool(std::string_view key, bool v) { Raw(key, v ? "true" : "false"); }
  void End() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};
}  // namespace detail

// The JSON object in the record's key order; capabilities sorted by key.
Result<std::string> SnapshotJSON(const Snapshot& s);

// The 31 capabilities. A feature counts only when every method it needs is
// served by this build (implemented(method)); tun follows the elevation
// check, fullValidationIsolated the installed validator.
std::map<std::string, bool> CapabilityTable(bool (*implemented)(std::string_view method), bool tun_ready,
                                            bool validator_installed);

// One flow as the user interface shows it.
struct ConnectionRecord {
  std::string id;
  std::string source;
  std::string process;
  std::string destination;
  std::string destination_host;
  std::string destination_address;
  std::string network;
  std::string inbound;
  std::string rule;
  std::string chain;
  std::string outbound;
  int64_t upload = 0;
  int64_t download = 0;
  std::string started_at;
  std::chrono::system_clock::time_point start;  // the same moment, for ordering
};

// The flow of one tracker (its information and metadata must be set).
ConnectionRecord connectionRecord(const statistic::TrackerInfo& info);
// A JSON object in the record's key order.
void AppendConnectionRecordJSON(std::string& out, const ConnectionRecord& r);
std::string ConnectionRecordJSON(const ConnectionRecord& r);
std::string connectionRecordJSON(const statistic::TrackerInfo& info);

// Up to 500 live flows of the statistic manager as a JSON array, newest
// first (records.get with kind "connections").
std::string connectionRecordsJSON();

}  // namespace zarvo::coreadapter::snapshot
