// Builds the geo seeds the core carries, from files that Debian packages
// install, and writes them as one C++ source of gzip-compressed byte
// strings (the built-in "geo-seed/" file set):
//   geoip.vexadb  country MMDB from geoip-database's legacy IPv4 country file
//   GeoIP.dat     the same ranges as a GeoIP list file, one list per country
//   GeoSite.dat   list "cn": the public-suffix list's ASCII entries under cn
//   ASN.mmdb      a valid ASN database without networks
//   BundleHRS.7z  the two cn sets as HRS rule sets
// Usage: make_geo_seeds <GeoIP.dat> <public_suffix_list.dat> <out.cpp>
// Everything is deterministic (no times, fixed order), so the output only
// changes when the packages do.
#include <GeoIP.h>
#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rules/provider/hrs.h"

namespace {

using Bits = std::array<uint8_t, 16>;

// Binary mode keeps the database bytes as they are. A file that cannot be opened throws, which
// main turns into exit code 1; an empty file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One network of one country. `bits` counts from the top of the 128-bit form, so an IPv4 /8 is
// kept as 96 + 8 = 104.
struct Net {
  Bits addr{};  // IPv6 form; IPv4 under ::/96
  int bits = 0;
  std::string code;  // upper-case ISO code
};

// The legacy country edition: a binary tree of 3-byte little-endian record
// pairs; a record at or above the country base is a leaf (country id).
// Subtrees that hold one country throughout become one network.
class LegacyWalk {
 public:
  // Keeps references to `db` and `out`, so both must outlive the walk. `depth` is the number of
  // address bits the tree decides, `offset_bits` the place of the first one: with 96, level 0 sets
  // the top bit of byte 12.
  LegacyWalk(const std::string& db, int depth, int offset_bits, std::vector<Net>& out)
      : db_(db), depth_(depth), offset_(offset_bits), out_(out) {}
  // Node 0 is the root. Its two sides are handled apart, so the widest network that can come out
  // is offset_ + 1 bits long.
  void Run() { Emit(Record(0, 0), Record(0, 1), Bits{}, 0); }

 private:
  // 2^24 - 256: the top 256 values of a 3-byte record are country ids, everything below is a node
  // number.
  static constexpr uint32_t kCountryBase = 16776960;
  uint32_t Record(uint32_t node, int side) const {
    // Six bytes per node, three per side: node 2, side 1 starts at 2 * 6 + 3 = 15. The check below
    // makes a cut-off file an error instead of a read past the end.
    size_t at = size_t(node) * 6 + 3 * size_t(side);
    if (at + 3 > db_.size()) throw std::runtime_error("legacy tree out of range");
    const auto* p = reinterpret_cast<const uint8_t*>(db_.data() + at);
    return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  }
  std::string Code(uint32_t rec) const {
    const char* code = GeoIP_code_by_id(int(rec - kCountryBase));
    // Id 0, an id without a code and the code "--" all become the empty string, which Emit takes
    // as "no network here".
    return rec == kCountryBase || !code || std::string(code) == "--" ? std::string() : std::string(code);
  }
  // The one code of the subtree under rec at level, or "*" when mixed.
  const std::string& Uniform(uint32_t rec, int level) {
    // A node still open after the last address bit counts as having no country. The result goes
    // through leaf_ because the method returns a reference.
    if (rec >= kCountryBase || level >= depth_) {
      leaf_ = rec >= kCountryBase ? Code(rec) : std::string();
      return leaf_;
    }
    // Emit asks again at each level it descends; the memo keeps that from walking the same subtree
    // over and over.
    if (auto it = memo_.find(rec); it != memo_.end()) return it->second;
    // `left` has to be a copy: the second call may overwrite leaf_, which the first result can
    // refer to. An empty half beside a country is mixed as well, so Emit descends and drops only
    // the empty part.
    std::string left = Uniform(Record(rec, 0), level + 1);
    const std::string& right = Uniform(Record(rec, 1), level + 1);
    return memo_[rec] = left == right ? left : std::string("*");
  }
  // Side 0 goes before side 1, so the networks are appended in ascending address order and never
  // overlap.
  void Emit(uint32_t left, uint32_t right, Bits a, int level) {
    for (int side = 0; side < 2; ++side) {
      uint32_t rec = side ? right : left;
      Bits b = a;
      int bit = offset_ + level;
      // With offset 96 at level 3, bit 99 is set: byte 12, mask 0x80 >> 3 = 0x10.
      if (side) b[bit / 8] |= uint8_t(0x80 >> (bit % 8));
      std::string code = Uniform(rec, level + 1);
      // "*" comes only from an inner node above the last level, so `rec` is a node number here and
      // its two records can be read.
      if (code == "*")
        Emit(Record(rec, 0), Record(rec, 1), b, level + 1);
      else if (!code.empty())
        out_.push_back({b, bit + 1, code});
    }
  }
  const std::string& db_;
  int depth_, offset_;
  std::vector<Net>& out_;
  std::map<uint32_t, std::string> memo_;
  // Holds the last leaf's code for the reference Uniform returns; valid only until the next leaf
  // is looked at.
  std::string leaf_;
};

void WalkLegacy(const std::string& db, int depth, int offset_bits, std::vector<Net>& out) {
  LegacyWalk(db, depth, offset_bits, out).Run();
}

// --- MMDB ------------------------------------------------------------------

void Ctrl(std::string& out, int type, size_t size) {
  // A type up to 7 sits in the top three bits. A higher one leaves them zero and follows as type -
  // 7 in its own byte: type 11 with size 1 becomes 01 04.
  uint8_t first = 0;
  std::string ext;
  if (type > 7)
    ext.push_back(char(type - 7));
  else
    first = uint8_t(type << 5);
  std::string tail;
  // Sizes below 29 fit the low five bits. 29 announces one more byte (size - 29), 30 two more
  // (size - 285), so 300 is written as 30 and then 00 0F. The two-byte form ends at 65820.
  if (size < 29) {
    first |= uint8_t(size);
  } else if (size < 285) {
    first |= 29;
    tail.push_back(char(size - 29));
  } else {
    first |= 30;
    size_t s = size - 285;
    tail.push_back(char(s >> 8));
    tail.push_back(char(s));
  }
  // The order is fixed by the format: control byte, extended type, size bytes, and then the
  // caller's payload.
  out.push_back(char(first));
  out += ext;
  out += tail;
}
void Text(std::string& out, const std::string& s) {
  Ctrl(out, 2, s.size());
  out += s;
}
// Written at full width even for small values: 6 becomes A2 00 06. The size in the control byte
// has to agree with the bytes pushed.
void U16(std::string& out, uint16_t v) {
  Ctrl(out, 5, 2);
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}
void U32(std::string& out, uint32_t v) {
  Ctrl(out, 6, 4);
  for (int i = 3; i >= 0; --i) out.push_back(char(v >> (8 * i)));
}

// An IPv6 tree with 32-bit records; `data` maps a network's code to its
// record in the data section (one record per code).
std::string BuildMmdb(const std::vector<Net>& nets, const std::string& type,
                      const std::map<std::string, std::string>& values) {
  std::string data;
  std::map<std::string, uint32_t> offsets;
  // Records are laid end to end, and `offsets` remembers where each starts. Networks of one
  // country share the record.
  for (const auto& [code, v] : values) {
    offsets[code] = uint32_t(data.size());
    data += v;
  }
  // Inside the builder a record is empty, a data offset with the top bit set, or a node index.
  // Indexes and offsets therefore have to stay below 2^31.
  constexpr uint32_t kEmpty = 0xffffffffu;
  // The root exists even without networks, so the ASN database is a one-node tree in which every
  // lookup ends as "not found".
  std::vector<std::array<uint32_t, 2>> nodes(1, {kEmpty, kEmpty});
  for (const Net& n : nets) {
    uint32_t node = 0;
    for (int i = 0; i < n.bits; ++i) {
      int bit = (n.addr[i / 8] >> (7 - i % 8)) & 1;
      if (i == n.bits - 1) {
        // at() throws for a code without a record; main builds both from the same networks.
        nodes[node][bit] = 0x80000000u | offsets.at(n.code);
        break;
      }
      uint32_t next = nodes[node][bit];
      // A longer network under an already filled record splits it: the new node takes the old
      // value on both sides, so the rest of the wider network keeps its answer.
      if (next == kEmpty || (next & 0x80000000u)) {
        nodes.push_back({next, next});
        next = uint32_t(nodes.size() - 1);
        // The slot is indexed afresh because push_back may have moved the nodes.
        nodes[node][bit] = next;
      }
      node = next;
    }
  }
  const uint32_t count = uint32_t(nodes.size());
  std::string out;
  out.reserve(nodes.size() * 8 + data.size() + 256);
  for (const auto& nd : nodes)
    for (uint32_t r : nd) {
      // In the file a record below `count` is a node, `count` itself means not found, and data
      // starts at count + 16, after the separator. With 1000 nodes, offset 32 becomes 1048. kEmpty
      // is tested first since it has the top bit set too.
      uint32_t v = r == kEmpty ? count : (r & 0x80000000u) ? count + 16 + (r & 0x7fffffffu) : r;
      for (int i = 3; i >= 0; --i) out.push_back(char(v >> (8 * i)));
    }
  out += std::string(16, '\0');
  out += data;
  // Readers search for this marker near the end of the file, so the metadata map comes directly
  // after it.
  out += "\xAB\xCD\xEFMaxMind.com";
  std::string meta;
  // Nine is the number of key and value pairs written below; a new pair has to raise it.
  Ctrl(meta, 7, 9);
  Text(meta, "node_count");
  U32(meta, count);
  Text(meta, "record_size");
  U16(meta, 32);
  Text(meta, "ip_version");
  U16(meta, 6);
  Text(meta, "database_type");
  Text(meta, type);
  Text(meta, "languages");
  Ctrl(meta, 11, 1);
  Text(meta, "en");
  Text(meta, "binary_format_major_version");
  U16(meta, 2);
  Text(meta, "binary_format_minor_version");
  U16(meta, 0);
  Text(meta, "build_epoch");
  // The date of geoip-database's data (2019-12-24): fixed, so the seeds
  // are the same on every build (libmaxminddb refuses a zero epoch).
  Ctrl(meta, 9, 4);
  // Type 9 is a 64-bit integer, but the format lets it drop leading zero bytes; the four bytes
  // here match the size given above.
  for (int i = 3; i >= 0; --i) meta.push_back(char(uint32_t(1577145600) >> (8 * i)));
  Text(meta, "description");
  Ctrl(meta, 7, 1);
  Text(meta, "en");
  Text(meta, "Zarvo offline seed");
  out += meta;
  return out;
}

// --- list files (protobuf wire form) -----------------------------------------

void Varint(std::string& out, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC 02.
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void Field(std::string& out, int num, const std::string& bytes) {
  // Wire type 2, bytes with a length in front: field 2 gets the tag 0x12. Nested messages are
  // built as a string first, because their length precedes them.
  Varint(out, uint64_t(num) << 3 | 2);
  Varint(out, bytes.size());
  out += bytes;
}
void FieldVarint(std::string& out, int num, uint64_t v) {
  Varint(out, uint64_t(num) << 3);
  Varint(out, v);
}

std::string NetText(const Net& n) {
  char buf[64];
  // Longer than /96 with twelve zero bytes in front is IPv4, and the prefix is given on its own
  // scale: 104 bits print as /8.
  bool v4 = n.bits > 96;
  for (int i = 0; i < 12 && v4; ++i) v4 = n.addr[i] == 0;
  if (v4) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d/%d", n.addr[12], n.addr[13], n.addr[14], n.addr[15], n.bits - 96);
    return buf;
  }
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", (n.addr[i] << 8) | n.addr[i + 1]);
    s += buf;
  }
  return s + "/" + std::to_string(n.bits);
}

// --- archive and compression --------------------------------------------------

std::string SevenZip(const std::vector<std::pair<std::string, std::string>>& files) {
  struct archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  // A fixed 64 MiB target: libarchive does not grow it, so a larger archive fails the run.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& [name, body] : files) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, la_int64_t(body.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_mtime(e, 0, 0);
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (archive_write_data(a, body.data(), body.size()) != la_ssize_t(body.size()))
      throw std::runtime_error(archive_error_string(a));
    archive_entry_free(e);
  }
  // The 7-Zip writer finishes the archive on close, so `used` holds the final size only after this
  // call.
  if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string Gzip(const std::string& in) {
  z_stream z{};
  // 15 + 16 asks zlib for the largest window and a gzip wrapper. Without a header of its own, zlib
  // writes a zero time, so equal input gives equal bytes.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  // Room for the worst case, so one call with Z_FINISH has to end the stream and any other result
  // is an error.
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Hrs(const std::string& lines, zarvo::rules::provider::RuleBehavior behavior) {
  std::ostringstream out;
  auto r = zarvo::rules::provider::ConvertToHrs(lines, behavior, zarvo::rules::provider::RuleFormat::TextRule, out);
  if (!r) throw std::runtime_error("hrs: " + r.error().Text());
  return out.str();
}

void Emit(std::ostream& out, const std::vector<std::pair<std::string, std::string>>& seeds) {
  out << "// Generated by make_geo_seeds from Debian's geoip-database and publicsuffix.\n"
         "#include \"core-adapter/resources/geo_seeds.h\"\n\n"
         "namespace zarvo::coreadapter::resources {\n\nnamespace {\n\n";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string& b = seeds[i].second;
    out << "constexpr char kSeed" << i << "[] =";
    // Every byte is written as an escape. A hex escape takes in all hex digits that follow it, so
    // a plain character such as "a" after one would change the byte.
    for (size_t at = 0; at < b.size(); ++at) {
      if (at % 64 == 0) out << "\n    \"";
      unsigned char c = static_cast<unsigned char>(b[at]);
      out << "\\x" << hex[c >> 4] << hex[c & 15];
      if (at % 64 == 63 || at + 1 == b.size()) out << '"';
    }
    out << ";\n";
  }
  out << "\n}  // namespace\n\nstd::span<const BuiltinSeed> BuiltinGeoSeeds() {\n"
         "  static const BuiltinSeed kSeeds[] = {\n";
  // The length is spelled out because the data may hold zero bytes and the array ends with an
  // extra one.
  for (size_t i = 0; i < seeds.size(); ++i)
    out << "      {\"geo-seed/" << seeds[i].first << ".gz\", std::string_view(kSeed" << i << ", "
        << seeds[i].second.size() << ")},\n";
  out << "  };\n  return kSeeds;\n}\n\n}  // namespace zarvo::coreadapter::resources\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s GeoIP.dat public_suffix_list.dat out.cpp\n", argv[0]);
    return 2;
  }
  try {
    // IPv4 only (under ::/96): the IPv6 file would triple the program's
    // seeds; a downloaded database brings both families.
    std::vector<Net> nets;
    WalkLegacy(ReadFile(argv[1]), 32, 96, nets);
    std::map<std::string, std::string> country;
    // Points into `nets`, which must not grow from here on. The map's order by code also fixes the
    // order of the lists.
    std::map<std::string, std::vector<const Net*>> byCode;
    for (const Net& n : nets) byCode[n.code].push_back(&n);
    for (const auto& [code, list] : byCode) {
      std::string v;
      // The record is two nested maps of one pair each: country, then iso_code, then the code.
      Ctrl(v, 7, 1);
      Text(v, "country");
      Ctrl(v, 7, 1);
      Text(v, "iso_code");
      Text(v, code);
      country[code] = v;
    }
    std::string mmdb = BuildMmdb(nets, "GeoLite2-Country", country);
    std::string asn = BuildMmdb({}, "GeoLite2-ASN", {});

    std::string geoip, cnIPs;
    for (const auto& [code, list] : byCode) {
      std::string entry;
      Field(entry, 1, code);
      for (const Net* n : list) {
        // The same test as in NetText: IPv4 goes out as its last four bytes with a prefix from 1
        // to 32, anything else as sixteen bytes.
        bool v4 = n->bits > 96;
        for (int i = 0; i < 12 && v4; ++i) v4 = n->addr[i] == 0;
        std::string cidr;
        Field(cidr, 1, v4 ? std::string(reinterpret_cast<const char*>(n->addr.data() + 12), 4)
                          : std::string(reinterpret_cast<const char*>(n->addr.data()), 16));
        FieldVarint(cidr, 2, uint64_t(v4 ? n->bits - 96 : n->bits));
        Field(entry, 2, cidr);
        if (code == "CN") cnIPs += NetText(*n) + "\n";
      }
      Field(geoip, 1, entry);
    }

    // Public suffixes under cn in ASCII (wildcards and exceptions as their
    // base name), as domain entries.
    std::set<std::string> suffixes;
    std::istringstream psl(ReadFile(argv[2]));
    for (std::string line; std::getline(psl, line);) {
      // Cuts a trailing comment, blank or carriage return; a line that starts with a blank becomes
      // empty and is skipped.
      if (auto sp = line.find_first_of(" \t\r"); sp != std::string::npos) line.resize(sp);
      if (line.empty() || line.starts_with("//")) continue;
      if (line.starts_with("!")) line.erase(0, 1);
      if (line.starts_with("*.")) line.erase(0, 2);
      bool ascii = true;
      for (unsigned char c : line) ascii = ascii && c < 0x80;
      // The dot in ".cn" keeps out names that merely end in the letters. The set sorts, and merges
      // rules that share a base name, such as "*.x.cn" and "x.cn".
      if (ascii && (line == "cn" || line.ends_with(".cn"))) suffixes.insert(line);
    }
    std::string site, cnSites;
    {
      std::string entry;
      Field(entry, 1, "CN");
      for (const std::string& s : suffixes) {
        std::string d;
        FieldVarint(d, 1, 2);  // a domain and its subdomains
        Field(d, 2, s);
        Field(entry, 2, d);
        cnSites += "+." + s + "\n";
      }
      Field(site, 1, entry);
    }
    std::string bundle = SevenZip({{"geoip/cn.hrs", Hrs(cnIPs, zarvo::rules::provider::RuleBehavior::IPCIDR)},
                                   {"geosite/cn.hrs", Hrs(cnSites, zarvo::rules::provider::RuleBehavior::Domain)}});

    // The position decides the kSeed number. The 7z file is gzipped as well, because Emit adds
    // ".gz" to every name.
    std::vector<std::pair<std::string, std::string>> seeds = {
        {"geoip.vexadb", Gzip(mmdb)}, {"ASN.mmdb", Gzip(asn)},           {"GeoIP.dat", Gzip(geoip)},
        {"GeoSite.dat", Gzip(site)},  {"BundleHRS.7z", Gzip(bundle)}};
    // Opened only after all seeds are built, so a bad input leaves an existing output untouched.
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    Emit(out, seeds);
    // The stream keeps its error state, so a failed open shows up here too.
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    std::fprintf(stderr, "geo seeds: %zu networks, mmdb %zu, geoip %zu, geosite %zu (%zu suffixes), bundle %zu bytes\n",
                 nets.size(), mmdb.size(), geoip.size(), site.size(), suffixes.size(), bundle.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_geo_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
