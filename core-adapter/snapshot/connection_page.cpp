/*
 * Turns a JSON page request into a checked query, and that query into one sorted page of flows
 * written back as JSON. The search text is split into lower-cased terms; a Matcher then takes live
 * flows or history entries, drops those that miss a term and keeps a sort key for the rest. The
 * whole list of matches is sorted on each call, but only the wanted page becomes rows. Nothing is
 * kept between calls, so pages can shift while traffic runs. Requests to close a flow are checked
 * here too.
 */
#include "core-adapter/snapshot/connection_page.h"

#include <algorithm>
#include <chrono>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "engine/common/text/unicode.h"
#include "engine/common/utils/utils.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter::snapshot {

namespace {

enum class SortBy { Time, Upload, Download, Traffic };

// Unknown text falls back to Time, so a misspelt field would go unnoticed here;
// decodeConnectionQuery refuses such text beforehand.
SortBy SortOf(std::string_view sort) {
  if (sort == "upload") return SortBy::Upload;
  if (sort == "download") return SortBy::Download;
  if (sort == "traffic") return SortBy::Traffic;
  return SortBy::Time;
}

int64_t SortKey(const statistic::TrackerInfo& info, SortBy by) {
  switch (by) {
    case SortBy::Time:
      return std::chrono::duration_cast<std::chrono::nanoseconds>(info.Start.time_since_epoch()).count();
    case SortBy::Upload:
      return info.UploadTotal.load(std::memory_order_relaxed);
    case SortBy::Download:
      return info.DownloadTotal.load(std::memory_order_relaxed);
    case SortBy::Traffic:
      return info.UploadTotal.load(std::memory_order_relaxed) +
             info.DownloadTotal.load(std::memory_order_relaxed);
  }
  return 0;
}

struct SortEntry {
  // Read once, when the flow is offered. Byte counters can grow during the sort, and a comparator
  // reading them directly could contradict itself, which std::sort does not allow.
  int64_t key;
  statistic::TrackerInfoPtr info;
  // The record built for the search, when there was one.
  int64_t built;
};

// Walks the flows of one tab into sort entries: without terms only the
// keys; with terms each flow's record and search text.
class Matcher {
 public:
  Matcher(SortBy by, std::vector<std::string> terms) : by_(by), terms_(std::move(terms)) {}

  void Offer(statistic::TrackerInfoPtr info) {
    if (terms_.empty()) {
      const int64_t key = SortKey(*info, by_);
      entries_.push_back({key, std::move(info), -1});
      return;
    }
    ConnectionRecord r = connectionRecord(*info);
    searchText(r, text_);
    if (!matchesTerms(text_, terms_)) return;
    const int64_t key = SortKey(*info, by_);
    built_.push_back(std::move(r));
    // The record was pushed just before, so its index is the size minus one: the first match gets
    // 0. An index stays valid when built_ grows, where a pointer would not.
    entries_.push_back({key, std::move(info), static_cast<int64_t>(built_.size()) - 1});
  }

  std::vector<SortEntry>& entries() { return entries_; }
  // Moves a prebuilt record out, so ask for each entry once; a second call would return a
  // moved-from record.
  ConnectionRecord Row(SortEntry& e) {
    if (e.built >= 0) return std::move(built_[static_cast<size_t>(e.built)]);
    return connectionRecord(*e.info);
  }

 private:
  SortBy by_;
  std::vector<std::string> terms_;
  std::vector<SortEntry> entries_;
  std::vector<ConnectionRecord> built_;
  std::string text_;  // reused for every flow
};

}  // namespace

Result<ConnectionQuery> decodeConnectionQuery(std::string_view payload) {
  ConnectionQuery q;
  const protocol::JSONField fields[] = {{"tab", &q.tab},
                                        {"search", &q.search},
                                        {"sort", &q.sort},
                                        {"descending", &q.descending},
                                        {"page", &q.page}};
  if (auto r = protocol::decodePayload(payload, "connectionQuery", fields); !r) return Fail(r.error());
  // The search limit counts bytes, so text outside ASCII reaches it with fewer characters.
  if ((q.tab != "active" && q.tab != "closed") || q.page < 0 || q.search.size() > kMaxConnectionSearch)
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "连接筛选参数无效", false));
  if (q.sort != "time" && q.sort != "upload" && q.sort != "traffic" && q.sort != "download")
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "连接排序字段无效", false));
  return q;
}

void lowerForSearch(std::string& s) {
  // Plain ASCII lowers byte by byte, as the Unicode lowering would.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return;
  }
  s = text::ToLower(s);
}

std::vector<std::string> searchTerms(std::string_view search) {
  std::string lowered(search);
  lowerForSearch(lowered);
  std::vector<std::string> terms;
  // The fields are views into lowered, so each is copied into its own string before lowered goes
  // away.
  for (std::string_view f : text::Fields(lowered)) terms.emplace_back(f);
  return terms;
}

void searchText(const ConnectionRecord& r, std::string& out) {
  out.clear();
  out += r.source;
  for (const std::string* f : {&r.destination, &r.destination_host, &r.destination_address, &r.process,
                               &r.network, &r.inbound, &r.rule, &r.chain, &r.outbound}) {
    // The blank goes in even for an empty field. Terms hold no white space, so a match cannot span
    // two fields: network "tcp" followed by inbound "http" is not found by "tcphttp".
    out += ' ';
    out += *f;
  }
  lowerForSearch(out);
}

bool matchesTerms(std::string_view text, const std::vector<std::string>& terms) {
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return text.find(t) != std::string_view::npos; });
}

ConnectionPage connectionPage(const ConnectionQuery& query, statistic::Manager* live,
                              const std::vector<statistic::TrackerInfoPtr>& history) {
  ConnectionPage page;
  const bool activeTab = query.tab == "active";
  Matcher matcher(SortOf(query.sort), searchTerms(query.search));
  if (live) {
    live->Range([&](const statistic::TrackerPtr& t) {
      auto info = t ? t->Info() : nullptr;
      if (!info || !info->Metadata) return true;
      // Counted before the search is applied and on either tab, so typing a search changes matched
      // but not the two totals.
      ++page.active;
      if (activeTab) matcher.Offer(std::move(info));
      return true;
    });
  }
  for (const auto& info : history) {
    if (!info || !info->Metadata) continue;
    if (live && live->Get(info->UUID.String())) continue;  // still live: counted as active
    ++page.closed;
    if (!activeTab) matcher.Offer(info);
  }

  // std::sort does not keep equal elements in their old order; without the id as tie-breaker,
  // flows with equal keys could change places between two requests.
  auto& entries = matcher.entries();
  // Equal keys by the id's bytes, ascending in both directions.
  if (query.descending) {
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      if (a.key != b.key) return a.key > b.key;
      return a.info->UUID.bytes < b.info->UUID.bytes;
    });
  } else {
    std::sort(entries.begin(), entries.end(), [](const SortEntry& a, const SortEntry& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.info->UUID.bytes < b.info->UUID.bytes;
    });
  }
  page.matched = static_cast<int64_t>(entries.size());
  if (page.matched == 0) return page;
  // Zero-based index of the last page. With 250 matches it is 249 / 100 = 2, so a request for page
  // 7 becomes page 2 and covers entries 200 to 249. With exactly 200 matches it is 1, which avoids
  // an empty third page.
  const int64_t last = (page.matched - 1) / kConnectionPageSize;
  page.page = std::min(query.page, last);
  const int64_t from = page.page * kConnectionPageSize;
  const int64_t to = std::min(from + kConnectionPageSize, page.matched);
  page.rows.reserve(static_cast<size_t>(to - from));
  // Without terms the record is built only here, so its byte counts may be later than the key it
  // was sorted by.
  for (int64_t i = from; i < to; ++i) page.rows.push_back(matcher.Row(entries[static_cast<size_t>(i)]));
  return page;
}

std::string ConnectionPageJSON(const ConnectionPage& p) {
  std::string out;
  out.reserve(256 + p.rows.size() * 384);
  detail::ObjectWriter w(out);
  w.String("instanceId", p.instance_id);
  w.String("sampledAt", p.sampled_at);
  w.Int("active", p.active);
  w.Int("closed", p.closed);
  w.Int("matched", p.matched);
  w.Int("page", p.page);
  w.Int("pageSize", kConnectionPageSize);
  w.Key("rows");
  // ObjectWriter has no call for arrays, so the rows go straight into out after the key, and End
  // closes the object around them.
  out += '[';
  for (size_t i = 0; i < p.rows.size(); ++i) {
    if (i) out += ',';
    AppendConnectionRecordJSON(out, p.rows[i]);
  }
  out += ']';
  w.End();
  return out;
}

Result<std::string> decodeCloseConnection(std::string_view payload, std::string_view instance) {
  std::string id, instanceId;
  const protocol::JSONField fields[] = {{"id", &id}, {"instanceId", &instanceId}};
  if (auto r = protocol::decodePayload(payload, "closeConnectionRequest", fields); !r) return Fail(r.error());
  auto parsed = utils::ParseUUID(id);
  // Writing the parsed id out again must give the same text, which turns away other spellings of a
  // valid id, such as upper-case digits.
  if (!parsed || parsed->String() != id)
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "连接标识无效", false));
  // An empty instanceId is refused separately because it would otherwise equal an empty instance.
  if (instanceId.empty() || instanceId != instance)
    return Fail(protocol::NewAPIError("STALE_OPERATION", "内核实例已切换，请刷新连接列表", false));
  return id;
}

}  // namespace zarvo::coreadapter::snapshot
