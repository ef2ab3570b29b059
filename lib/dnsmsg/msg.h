// DNS messages (RFC 1035) as plain values: a copy of a Msg is a deep copy.
// Names are held in presentation form (see name.h). Records of types the
// codec does not model keep their rdata raw (RFC 3597).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/dnsmsg/errors.h"
#include "lib/dnsmsg/name.h"
#include "lib/dnsmsg/types.h"
#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::dnsmsg {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMinMsgSize = 512;    // largest UDP reply without EDNS
inline constexpr size_t kMaxMsgSize = 65535;  // largest message a stream frame carries
inline constexpr uint16_t kDefaultEdnsSize = 1232;

// ---- record data -----------------------------------------------------------

struct A {
  netip::Addr addr;  // IPv4
};
struct AAAA {
  netip::Addr addr;  // IPv6 (an IPv4-mapped address stays IPv6 here)
};
struct CNAME {
  std::string target;
};
struct NS {
  std::string ns;
};
struct PTR {
  std::string ptr;
};
struct MX {
  uint16_t preference = 0;
  std::string mx;
};
struct TXT {
  std::vector<std::string> txt;  // raw character-strings, at most 255 bytes each
};
struct SOA {
  std::string ns, mbox;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minttl = 0;
};
struct SRV {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
};

// SVCB/HTTPS service parameters (RFC 9460).
inline constexpr uint16_t SvcbMandatoryKey = 0;
inline constexpr uint16_t SvcbAlpnKey = 1;
inline constexpr uint16_t SvcbNoDefaultAlpnKey = 2;
inline constexpr uint16_t SvcbPortKey = 3;
inline constexpr uint16_t SvcbIPv4HintKey = 4;
inline constexpr uint16_t SvcbECHConfigKey = 5;
inline constexpr uint16_t SvcbIPv6HintKey = 6;

struct SvcbMandatory {
  std::vector<uint16_t> keys;
};
struct SvcbAlpn {
  std::vector<std::string> alpn;
};
struct SvcbNoDefaultAlpn {};
struct SvcbPort {
  uint16_t port = 0;
};
struct SvcbIPv4Hint {
  std::vector<netip::Addr> hint;
};
struct SvcbECHConfig {
  std::vector<uint8_t> ech;  // an ECHConfigList, unparsed
};
struct SvcbIPv6Hint {
  std::vector<netip::Addr> hint;
};
// Any other key, value kept as bytes.
struct SvcbLocal {
  uint16_t key = 0;
  std::vector<uint8_t> data;
};
using SvcbKeyValue = std::variant<SvcbMandatory, SvcbAlpn, SvcbNoDefaultAlpn, SvcbPort, SvcbIPv4Hint,
                                  SvcbECHConfig, SvcbIPv6Hint, SvcbLocal>;
uint16_t SvcbKey(const SvcbKeyValue& kv);
// "alpn", "ech", ...; "key<n>" for a key without a name.
std::string SvcbKeyToString(uint16_t key);
// The value as printed after "key=" (without the quotes).
std::string SvcbValueString(const SvcbKeyValue& kv);

struct SvcbData {
  uint16_t priority = 0;
  std::string target;
  std::vector<SvcbKeyValue> value;  // packed in key order
};
struct SVCB : SvcbData {};
struct HTTPS : SvcbData {};

// EDNS0 options.
inline constexpr uint16_t EdnsSubnetCode = 8;
inline constexpr uint16_t EdnsPaddingCode = 12;

// Client subnet (RFC 7871). Family 1: IPv4, 2: IPv6, 0 only with a zero
// source prefix. On the wire the address is cut to the source prefix.
struct EdnsSubnet {
  uint16_t family = 0;
  uint8_t source_netmask = 0;
  uint8_t source_scope = 0;
  netip::Addr address;
};
struct EdnsPadding {
  std::vector<uint8_t> padding;
};
// Any other option, kept raw.
struct EdnsLocal {
  uint16_t code = 0;
  std::vector<uint8_t> data;
};
using EdnsOption = std::variant<EdnsSubnet, EdnsPadding, EdnsLocal>;
uint16_t EdnsCode(const EdnsOption& o);

// The OPT pseudo-record's options; its UDP size sits in the record's class
// and the extended rcode, version and DO bit in its TTL (see the Opt*
// helpers below).
struct OPT {
  std::vector<EdnsOption> options;
};

// A record of a type not modelled here, rdata kept as it came.
struct Unknown {
  std::vector<uint8_t> rdata;
};

using RData = std::variant<A, AAAA, CNAME, NS, PTR, MX, TXT, SOA, SRV, SVCB, HTTPS, OPT, Unknown>;

// The record type a data alternative stands for (Unknown: TypeNone).
uint16_t TypeOf(const RData& d);

struct RR {
  std::string name;
  uint16_t type = TypeNone;
  uint16_t cls = ClassINET;
  uint32_t ttl = 0;
  RData data = Unknown{};

  // A record whose type follows from its data.
  template <class T>
  static RR Make(std::string name, uint32_t ttl, T data, uint16_t cls = ClassINET) {
    RR rr{std::move(name), 0, cls, ttl, std::move(data)};
    rr.type = TypeOf(rr.data);
    return rr;
  }

  template <class T>
  T* As() {
    return std::get_if<T>(&data);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&data);
  }

  // The text form ("example.com.\t300\tIN\tA\t192.0.2.1").
  std::string String() const;
  // The header part of it ("example.com.\t300\tIN\tA\t").
  std::string HeaderString() const;
};

struct Question {
  std::string name;
  uint16_t qtype = TypeNone;
  uint16_t qclass = ClassINET;

  // ";example.com.\tIN\t A", the form questions are logged and keyed by.
  std::string String() const;
  friend bool operator==(const Question&, const Question&) = default;
};

struct MsgHdr {
  uint16_t id = 0;
  bool response = false;
  int opcode = OpcodeQuery;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  bool zero = false;
  bool authenticated_data = false;
  bool checking_disabled = false;
  int rcode = RcodeSuccess;  // up to 12 bits; the high 8 travel in the OPT record

  // ";; opcode: QUERY, status: NOERROR, id: 1\n;; flags: qr rd;"
  std::string String() const;
};

struct Msg : MsgHdr {
  // Compress names when packing (the Truncate helper may switch it on).
  bool compress = false;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // The dig-like multi-line text form.
  std::string String() const;
};

// ---- wire form ---------------------------------------------------------------

// Packs with msg.compress deciding name compression.
Result<std::vector<uint8_t>> Pack(const Msg& msg);
// Packs with compression on or off whatever msg.compress says.
Result<std::vector<uint8_t>> PackWith(const Msg& msg, bool compress);
// Packed length with msg.compress deciding compression (0 when it cannot pack).
size_t Len(const Msg& msg);

// Parses a message. Hostile input is safe: bounded reads, compression
// pointers must point backward, names are at most 255 octets. Section counts
// larger than the records present are tolerated when the message ends on a
// record boundary (some servers cut truncated replies so); bytes after the
// last record are ignored.
Result<Msg> Unpack(std::span<const uint8_t> wire);
// Parses only the 12-byte header (counts ignored).
Result<MsgHdr> UnpackHeader(std::span<const uint8_t> wire);

// One name at off of msg: the name and the offset after it.
Result<std::pair<std::string, size_t>> UnpackName(std::span<const uint8_t> msg, size_t off);

// ---- building and answering -----------------------------------------------------

// A random message id.
uint16_t Id();
// Makes msg a recursive query for one question: new random id, RD set.
void SetQuestion(Msg& msg, std::string name, uint16_t qtype);
// Makes msg a reply to request: its id and opcode, for a QUERY also its RD
// and CD flags, QR set, rcode 0, the request's first question as the only
// question (left as it is when the request has none).
void SetReply(Msg& msg, const Msg& request);
// SetReply, then the given rcode.
void SetRcode(Msg& msg, const Msg& request, int rcode);
// Fails with ErrId() when reply's id is not query's.
Result<void> CheckId(const Msg& query, const Msg& reply);

// ---- EDNS0 -----------------------------------------------------------------

// The OPT record of the additional section (the last one), or null.
const RR* IsEdns0(const Msg& msg);
RR* IsEdns0(Msg& msg);
// Appends an OPT record (owner ".", this UDP size and DO bit).
void SetEdns0(Msg& msg, uint16_t udp_size, bool do_bit);
// Removes every OPT record, keeping the order of the other additional records.
void StripOPT(Msg& msg);
// An OPT record: owner ".", the UDP size in the class, TTL 0 but for DO.
RR MakeOPT(uint16_t udp_size = kDefaultEdnsSize, bool do_bit = false);

uint16_t OptUDPSize(const RR& opt);
void OptSetUDPSize(RR& opt, uint16_t size);
bool OptDo(const RR& opt);
void OptSetDo(RR& opt, bool on);
uint8_t OptVersion(const RR& opt);
void OptSetVersion(RR& opt, uint8_t v);
// The extended rcode bits of the OPT record, already shifted (rcode >> 4 << 4).
int OptExtendedRcode(const RR& opt);
void OptSetExtendedRcode(RR& opt, int rcode);

// A client-subnet option for addr/bits: family 1 for an IPv4 address, 2
// otherwise (an IPv4-mapped address is IPv6 here); scope 0. Bits beyond the
// address size are capped.
EdnsSubnet MakeSubnet(netip::Addr addr, int bits);
// The message's client-subnet option, or null.
const EdnsSubnet* FindSubnet(const Msg& msg);
// Puts a client subnet into msg: an existing option is kept (returns false)
// unless override is set; without an OPT record one is appended (owner ".",
// class and TTL 0). Returns true when it wrote the option.
bool SetClientSubnet(Msg& msg, netip::Addr addr, int bits, bool override);

// ---- TTLs ----------------------------------------------------------------------

// The smallest TTL of the records (0 for none).
uint32_t MinimalTTL(std::span<const RR> rrs);
// Every record of answer, authority and additional (OPT excepted) gets ttl.
void SetMsgTTL(Msg& msg, uint32_t ttl);
// Shifts a section's TTLs so that its smallest one becomes ttl (at least 1);
// the others keep their offsets above it (32-bit wrapping arithmetic; a
// result above the old TTL keeps the old one).
void UpdateTTL(std::span<RR> rrs, uint32_t ttl);
// UpdateTTL on each of answer, authority and additional.
void UpdateMsgTTL(Msg& msg, uint32_t ttl);
// Clamps every non-OPT TTL into [min_ttl, max_ttl] (a max of 0: no upper bound).
void ClampMsgTTL(Msg& msg, uint32_t min_ttl, uint32_t max_ttl);

// ---- truncation -------------------------------------------------------------------

// Shrinks msg to fit size bytes on the wire (sizes below 512 count as 512):
// records are dropped from the end of answer, then authority, then
// additional; the OPT record is kept; TC is set when anything was dropped.
// A message that fits uncompressed is left whole with compression off;
// otherwise compression is switched on.
void Truncate(Msg& msg, size_t size);
// The size a UDP reply to request may have: its EDNS UDP size, or 512.
size_t UDPReplySize(const Msg& request);

}  // namespace zarvo::dnsmsg
