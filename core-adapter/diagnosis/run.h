// The collector of one running diagnosis, the table of background
// diagnosis jobs and the high-resolution diagnosis clock.
//
// Lock order: the job table's lock before a run's lock, never the other
// way. A run's lock is the innermost lock, so observers may record steps
// while holding their own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::diagnosis {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The wall clock advanced by a monotonic high-resolution counter read
// against the moment the clock was made.
Clock newDiagnosisClock();

inline constexpr std::string_view kUnidentifiedType = "待识别";

// The attempts extended by the entry IPs of the entry_dns step that no
// attempt touched ("not_observed", no port); mapped ones are left out.
std::vector<DiagnosisConnectionAttempt> withUnobservedEntryIPs(
    const std::vector<DiagnosisConnectionAttempt>& attempts,
    const std::function<bool(std::string_view)>& mapped, const DiagnosisStep& entry_dns);

class diagnosisRun {
 public:
  using Forward = std::function<void(const DiagnosisStep&)>;
  diagnosisRun(NodeDiagnosis initial, Clock clock, Forward forward = {});

  // The fake-IP mapper of the DNS scope the diagnosis runs in; addresses it
  // maps are masked. Without one only the reserved range counts.
  void setScope(coredns::EntryMapperPtr mapper);
  void setType(std::string type);
  void record(DiagnosisStep step);
  void note(std::string id, std::string status, std::string message, std::optional<int64_t> delay_ms = {});
  void noteNodeTLS(std::string status, std::string message, std::string peer);
  bool hasStatus(std::string_view id, std::string_view status) const;
  std::string protocolRejection() const;
  // Ends the run: later steps are dropped. With an error the report stays
  // as it was and progress answers the error.
  void complete(const std::optional<Error>& err, const NodeDiagnosis& final_report);

  std::optional<std::chrono::system_clock::time_point> endedAt() const;
  // The report so far, or the error the run ended with.
  Result<NodeDiagnosis> progress() const;

 private:
  void recordLocked(DiagnosisStep step);

  mutable std::mutex mu_;
  NodeDiagnosis value_;
  std::optional<Error> err_;
  std::optional<std::chrono::system_clock::time_point> ended_;
  coredns::EntryMapperPtr scope_;
  const Clock clock_;
  const Forward forward_;
};
using diagnosisRunPtr = std::shared_ptr<diagnosisRun>;

struct nodeDiagnosisOptions {
  std::string customOverride;
  std::string requestId;
  std::string config;
  std::string revision;
  std::string name;
  std::string url;
  int64_t timeout = 0;
  std::string expectedRevision;
};

// What a diagnosis hands back: its report and, when it failed, the error.
struct DiagnosisOutcome {
  NodeDiagnosis report;
  std::optional<Error> err;
};

class diagnosisJobs {
 public:
  static constexpr size_t kMaxJobs = 32;
  // The diagnosis a job runs (with its run); how a job's task is started.
  using Diagnose = std::function<DiagnosisOutcome(diagnosisRun&, const nodeDiagnosisOptions&)>;
  using StartTask = std::function<void(std::function<void()>)>;

  diagnosisJobs(Clock clock, StartTask start_task);

  // The initial report of a new job, whose task runs diagnose.
  Result<NodeDiagnosis> startDiagnostic(const nodeDiagnosisOptions& o, Diagnose diagnose);
  Result<NodeDiagnosis> diagnosisProgress(std::string_view request_id) const;

 private:
  const Clock clock_;
  const StartTask start_task_;
  mutable std::mutex mu_;
  std::map<std::string, diagnosisRunPtr, std::less<>> items_;
};

// True for a request id of 1 to 100 letters, digits, ".", "_", ":", "-".
bool validRequestID(std::string_view id);

}  // namespace zarvo::coreadapter::diagnosis
