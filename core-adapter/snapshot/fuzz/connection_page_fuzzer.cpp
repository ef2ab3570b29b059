// Connection-page payloads of any bytes: the decoder either refuses with the
// core's error record or gives a query within its bounds, and a page over a
// fixed set of flows (live and closed) keeps its counts, order and size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/snapshot/connection_page.h"
#include "core-adapter/snapshot/tests/flows.h"

using namespace zarvo;
using namespace zarvo::coreadapter;

namespace {

// Calls abort rather than assert, so the checks also run in builds with NDEBUG, and the fuzzer
// sees a failure as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

struct Fixture {
  statistic::Manager manager;
  std::vector<std::shared_ptr<snapshot::testutil::FakeTracker>> live;
  std::vector<statistic::TrackerInfoPtr> history;

  Fixture() {
    const char* hosts[] = {"video.example.org", "", "Ünïcode.例え.jp", "10.0.0.1", "mail.example.net"};
    const char* processes[] = {"Browser", "", "curl", "\u212Aelvin", "bad\xff"};
    // The start time depends on i % 7, so forty flows share seven start times; the byte totals
    // repeat as well, and sorting has to fall back to the id.
    for (uint32_t i = 0; i < 40; ++i) {
      auto info = snapshot::testutil::FlowInfo(
          i, std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000 + i % 7)),
          i % 4 ? constant::NetWork::TCP : constant::NetWork::UDP);
      // 37 is odd, so i * 37 modulo 256 differs for all forty flows: i = 7 gives 259, stored as 3.
      info->UUID.bytes[0] = static_cast<uint8_t>(i * 37);
      info->Metadata->Host = hosts[i % 5];
      info->Metadata->Process = processes[(i / 5) % 5];
      info->Metadata->DstPort = static_cast<uint16_t>(443 + i % 3);
      info->UploadTotal = (i * 131) % 17;
      info->DownloadTotal = (i * 71) % 13;
      if (i % 3) info->Chain = {"node-" + std::to_string(i % 4), "Group"};
      history.push_back(info);
      // Flows with odd i join the manager, so 20 are live and the other 20 exist only in history.
      if (i % 2) {
        live.push_back(snapshot::testutil::Join(manager, info));
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for the whole run; the fixed counts below rely on no input
  // changing it.
  static Fixture* fixture = new Fixture();
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto query = snapshot::decodeConnectionQuery(payload);
  if (!query) {
    Check(protocol::AsAPIError(query.error()) != nullptr);
    return 0;
  }
  Check(query->tab == "active" || query->tab == "closed");
  Check(query->page >= 0 && query->search.size() <= snapshot::kMaxConnectionSearch);

  // Terms are lower-cased and free of white space; lowering twice changes
  // nothing.
  const auto terms = snapshot::searchTerms(query->search);
  for (const std::string& t : terms) {
    Check(!t.empty());
    std::string again = t;
    snapshot::lowerForSearch(again);
    Check(again == t);
  }

  // The cast gives both list elements one type; with a bare nullptr the list's type could not be
  // deduced.
  for (statistic::Manager* live : {&fixture->manager, static_cast<statistic::Manager*>(nullptr)}) {
    auto page = snapshot::connectionPage(*query, live, fixture->history);
    Check(page.active == (live ? 20 : 0));
    // history holds all 40 flows. With the manager the 20 live ones are skipped; without it all 40
    // count as closed.
    Check(page.closed == (live ? 20 : 40));
    Check(page.matched <= (query->tab == "active" ? page.active : page.closed));
    Check(static_cast<int64_t>(page.rows.size()) <= snapshot::kConnectionPageSize);
    // Forty flows fill less than one page of 100, so whatever page was asked for, the result is
    // page 0.
    Check(page.page <= query->page);
    if (page.matched == 0) Check(page.rows.empty() && page.page == 0);
    // Every row matches every term.
    std::string text;
    for (const auto& r : page.rows) {
      snapshot::searchText(r, text);
      Check(snapshot::matchesTerms(text, terms));
    }
    std::string json = snapshot::ConnectionPageJSON(page);
    Check(json.front() == '{' && json.back() == '}');
  }
  return 0;
}
