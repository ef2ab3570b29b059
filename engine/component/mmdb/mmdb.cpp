/*
 * Opens MaxMind DB files and answers country codes or AS numbers for addresses given as raw bytes.
 * Open builds a shared Reader and derives its kind from the type text; a lookup then reaches the
 * record through Find and decodes it by that kind, or for AS numbers by the type text itself. The
 * process-wide instances come from two Openers, each keeping its last result, a null reader
 * included, under its own mutex. Reloading only clears a flag, so the file is read on the next
 * instance call. Lookups take no lock here: they rely on the shared pointer that their reader
 * struct holds.
 */
#include "engine/component/mmdb/mmdb.h"

#include <maxminddb.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <mutex>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace zarvo::mmdb {

// Owns the libmaxminddb handle. Copying is deleted because two copies would close the same mapping
// twice.
class Reader {
 public:
  // Zeroed so that the destructor can also run on a handle that was never opened.
  Reader() { std::memset(&db, 0, sizeof db); }
  ~Reader() { MMDB_close(&db); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  MMDB_s db;
  DatabaseType kind = DatabaseType::typeMaxmind;  // fixed at open
};

namespace {

// The record of an address, or none (no data, wrong length, lookup error).
std::optional<MMDB_entry_s> Find(const Reader& r, std::span<const uint8_t> ip) {
  int err = 0;
  MMDB_lookup_result_s res;
  if (ip.size() == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The bytes are already in network order, as sin_addr wants them, so nothing is swapped.
    std::memcpy(&sa.sin_addr, ip.data(), 4);
    res = MMDB_lookup_sockaddr(&r.db, reinterpret_cast<const sockaddr*>(&sa), &err);
  } else if (ip.size() == 16) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, ip.data(), 16);
    res = MMDB_lookup_sockaddr(&r.db, reinterpret_cast<const sockaddr*>(&sa), &err);
  } else {
    return std::nullopt;
  }
  // An IPv6 address asked of an IPv4-only database comes back as an error in err and so also
  // counts as no record.
  if (err != MMDB_SUCCESS || !res.found_entry) return std::nullopt;
  return res.entry;
}

std::optional<std::string> Text(const MMDB_entry_data_s& d) {
  if (!d.has_data || d.type != MMDB_DATA_TYPE_UTF8_STRING) return std::nullopt;
  // The text in the file has no terminating zero, so its length must come from data_size. The copy
  // stays valid after the reader is closed.
  return std::string(d.utf8_string, d.data_size);
}

// Follows a null-terminated list of keys down from the record; a list holding only nullptr yields
// the record itself. A missing key and a value that is not text both give none.
std::optional<std::string> TextAt(MMDB_entry_s entry, const char* const* path) {
  MMDB_entry_data_s d;
  if (MMDB_aget_value(&entry, &d, path) != MMDB_SUCCESS) return std::nullopt;
  return Text(d);
}

// A text record, or every text element of a list record (other elements
// skipped, order kept). The record is decoded once into a flat list: an
// element's nested values follow it, so skipping one means skipping the
// values it announces.
std::vector<std::string> MetaCodes(MMDB_entry_s entry) {
  MMDB_entry_data_list_s* list = nullptr;
  if (MMDB_get_entry_data_list(&entry, &list) != MMDB_SUCCESS || !list) {
    // Decoding can fail after part of the list was allocated, so this path frees it too.
    MMDB_free_entry_data_list(list);
    return {};
  }
  std::vector<std::string> out;
  const MMDB_entry_data_s& top = list->entry_data;
  if (auto t = Text(top)) {
    out.push_back(std::move(*t));
  } else if (top.has_data && top.type == MMDB_DATA_TYPE_ARRAY) {
    MMDB_entry_data_list_s* node = list->next;
    // For an array, data_size is the number of elements. The test of node ends the loop if the
    // list is shorter than announced.
    for (uint32_t i = 0; i < top.data_size && node; ++i) {
      if (auto t = Text(node->entry_data)) out.push_back(std::move(*t));
      // Example: for [["x", {"k": ["z"]}], "a"] the count after each value is 2 for the inner
      // list, 1 for x, 2 for the map, 1 for k, 1 for the list, 0 for z, which leaves node at "a".
      uint64_t pending = 1;  // this element and what it announces
      while (pending > 0 && node) {
        const MMDB_entry_data_s& d = node->entry_data;
        --pending;
        // A map counts pairs, so it announces a key and a value for each. The sum is 64-bit so
        // that doubling a large count cannot wrap.
        if (d.type == MMDB_DATA_TYPE_MAP) pending += 2 * uint64_t(d.data_size);
        if (d.type == MMDB_DATA_TYPE_ARRAY) pending += d.data_size;
        node = node->next;
      }
    }
  }
  MMDB_free_entry_data_list(list);
  return out;
}

// One-time opener of one database, re-armed by Reload.
class Opener {
 public:
  // The mutex is held during the open, so concurrent first callers wait and share one reader.
  ReaderPtr Get(bool asn) {
    std::lock_guard lk(mu_);
    if (!done_) {
      // Set before the attempt, so a failed open is remembered and not repeated on every call.
      done_ = true;
      // Dropped first, so a failed open leaves null and not the previous database.
      reader_ = nullptr;
      std::string p = asn ? path::Path().ASN() : path::Path().MMDB();
      log::Infoln(asn ? "Load ASN file: %s" : "Load MMDB file: %s", p);
      auto r = Open(p);
      if (r) {
        reader_ = *r;
      } else {
        log::Errorln(asn ? "Can't load ASN: %s" : "Can't load MMDB: %s", r.error().Text());
      }
    }
    return reader_;
  }
  void Reload() {
    std::lock_guard lk(mu_);
    done_ = false;
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  ReaderPtr reader_;
};

Opener& IPOpener() {
  static Opener o;
  return o;
}
Opener& ASNOpener() {
  static Opener o;
  return o;
}

}  // namespace

Result<ReaderPtr> Open(const std::string& path) {
  auto r = std::make_shared<Reader>();
  int st = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &r->db);
  if (st != MMDB_SUCCESS) {
    std::memset(&r->db, 0, sizeof r->db);  // nothing to close
    std::string why = MMDB_strerror(st);
    if (st == MMDB_IO_ERROR) why += ": " + Error::FromErrno(errno).Text();
    return Fail(Error(why));
  }
  std::string t = DatabaseTypeText(*r);
  // The match is exact, case included; an absent type text also ends as typeMaxmind.
  r->kind = t == "sing-geoip" ? DatabaseType::typeSing
            : t == "Orvo-geoip0" ? DatabaseType::typeMetaV0
                                 : DatabaseType::typeMaxmind;
  return ReaderPtr(std::move(r));
}

std::string DatabaseTypeText(const Reader& r) {
  return r.db.metadata.database_type ? std::string(r.db.metadata.database_type) : std::string();
}

IPReader NewIPReader(ReaderPtr r) {
  IPReader ip;
  // Must be read before r is moved from below. A null r keeps the default kind.
  if (r) ip.databaseType = r->kind;
  ip.reader = std::move(r);
  return ip;
}

std::vector<std::string> IPReader::LookupCode(std::span<const uint8_t> ip) const {
  if (!reader) return {};
  auto entry = Find(*reader, ip);
  if (!entry) return {};
  switch (databaseType) {
    case DatabaseType::typeMaxmind: {
      static const char* const kPath[] = {"country", "iso_code", nullptr};
      auto code = TextAt(*entry, kPath);
      if (!code || code->empty()) return {};
      // Only this kind is lower-cased, so a stored "US" gives "us"; the other kinds return their
      // texts as stored.
      return {text::ToLower(*code)};
    }
    case DatabaseType::typeSing: {
      static const char* const kPath[] = {nullptr};
      auto code = TextAt(*entry, kPath);
      if (!code || code->empty()) return {};
      return {*code};
    }
    case DatabaseType::typeMetaV0:
      return MetaCodes(*entry);
  }
  return {};
}

std::pair<std::string, std::string> ASNReader::LookupASN(std::span<const uint8_t> ip) const {
  if (!reader) return {};
  std::string type = DatabaseTypeText(*reader);
  if (type == "GeoLite2-ASN" || type == "DBIP-ASN-Lite (compat=GeoLite2-ASN)") {
    auto entry = Find(*reader, ip);
    if (!entry) return {"0", ""};
    uint64_t number = 0;
    MMDB_entry_data_s d;
    static const char* const kNum[] = {"autonomous_system_number", nullptr};
    // A missing number leaves 0, and the organisation is still looked up.
    if (MMDB_aget_value(&*entry, &d, kNum) == MMDB_SUCCESS && d.has_data) {
      switch (d.type) {
        case MMDB_DATA_TYPE_UINT16:
          number = d.uint16;
          break;
        case MMDB_DATA_TYPE_UINT32:
          number = d.uint32;
          break;
        case MMDB_DATA_TYPE_INT32:
          // A negative value would turn into a huge unsigned number, so it becomes 0.
          number = d.int32 < 0 ? 0 : uint64_t(d.int32);
          break;
        case MMDB_DATA_TYPE_UINT64:
          number = uint32_t(d.uint64);
          break;
        default:
          break;
      }
    }
    static const char* const kOrg[] = {"autonomous_system_organization", nullptr};
    return {std::to_string(number), TextAt(*entry, kOrg).value_or("")};
  }
  if (type == "ipinfo generic_asn_free.mmdb") {
    auto entry = Find(*reader, ip);
    if (!entry) return {};
    static const char* const kAsn[] = {"asn", nullptr};
    static const char* const kName[] = {"name", nullptr};
    std::string asn = TextAt(*entry, kAsn).value_or("");
    // Cuts the two leading characters: "AS64500" gives "64500". The size test comes first because
    // substr(2) throws on a text of fewer than two characters.
    return {asn.size() < 2 ? std::string() : asn.substr(2), TextAt(*entry, kName).value_or("")};
  }
  log::Warnln("Unsupported ASN type: %s", type);
  return {};
}

IPReader IPInstance() { return NewIPReader(IPOpener().Get(false)); }
ASNReader ASNInstance() { return ASNReader{ASNOpener().Get(true)}; }
void ReloadIP() { IPOpener().Reload(); }
void ReloadASN() { ASNOpener().Reload(); }

bool Verify(const std::string& path) { return Open(path).has_value(); }

}  // namespace zarvo::mmdb
