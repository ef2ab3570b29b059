// The connections screen: live flows or recently closed ones (the request
// history's entries no longer registered), filtered by free-text terms,
// sorted by time or traffic and cut into pages of 100 rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/snapshot/snapshot.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::snapshot {

inline constexpr int64_t kConnectionPageSize = 100;
inline constexpr size_t kMaxConnectionSearch = 1024;

struct ConnectionQuery {
  std::string tab;     // "active" or "closed"
  std::string search;  // free text
  std::string sort;    // "time", "upload", "download" or "traffic"
  bool descending = false;
  int64_t page = 0;
};

// Decodes and checks a core.connectionPage payload: the decoder's errors,
// then INVALID_REQUEST "连接筛选参数无效" (tab, page, search length), then
// INVALID_REQUEST "连接排序字段无效".
Result<ConnectionQuery> decodeConnectionQuery(std::string_view payload);

// The one lower-casing of terms and searched texts (Unicode, invalid bytes
// as U+FFFD), in place.
void lowerForSearch(std::string& s);
// The search's terms: lower-cased, split at runs of white space.
std::vector<std::string> searchTerms(std::string_view search);
// The ten searched fields of a record joined by one blank, lower-cased,
// written over out.
void searchText(const ConnectionRecord& r, std::string& out);
// Every term occurs in text (no terms: true).
bool matchesTerms(std::string_view text, const std::vector<std::string>& terms);

struct ConnectionPage {
  std::string instance_id;
  std::string sampled_at;
  int64_t active = 0;
  int64_t closed = 0;
  int64_t matched = 0;
  int64_t page = 0;
  std::vector<ConnectionRecord> rows;
};

// One page of query. live: the statistic manager while the engine runs,
// else null (nothing is active then, and every history entry is closed).
// history: the request history's entries, newest first.
ConnectionPage connectionPage(const ConnectionQuery& query, statistic::Manager* live,
                              const std::vector<statistic::TrackerInfoPtr>& history);

// The reply object in its key order; rows is [] when empty.
std::string ConnectionPageJSON(const ConnectionPage& p);

// A core.closeConnection payload: id must be a canonical lower-case UUID
// (INVALID_REQUEST "连接标识无效"), instanceId non-empty and equal to
// instance (STALE_OPERATION "内核实例已切换，请刷新连接列表"). The id.
Result<std::string> decodeCloseConnection(std::string_view payload, std::string_view instance);

}  // namespace zarvo::coreadapter::snapshot
