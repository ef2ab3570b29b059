// Text forms of records, questions and messages, as dig prints them.
#include <fmt/format.h>

#include "lib/dnsmsg/msg.h"
#include "engine/common/text/encoding.h"

namespace zarvo::dnsmsg {
namespace {

// Three zero-padded decimal digits, not octal: byte 7 becomes \007 and byte 200 becomes \200. The
// fixed width keeps a digit that follows from being read as part of the escape.
void EscapeByte(std::string& out, uint8_t b) { out += fmt::format("\\{:03d}", b); }

std::string Hex(std::span<const uint8_t> b) { return text::HexEncode(b); }

std::string Base64(std::span<const uint8_t> b) { return text::StdEncoding.EncodeToString(b); }

// Each string gets its own quotes, so the borders between strings stay visible: {"a", "b c"}
// prints as "a" "b c". An empty vector gives empty text, while one empty string gives a bare pair
// of quotes.
std::string TxtString(const std::vector<std::string>& txt) {
  std::string out;
  for (size_t i = 0; i < txt.size(); ++i) {
    out += i > 0 ? " \"" : "\"";
    for (char ch : txt[i]) {
      // Plain char may be signed; the cast puts bytes 128 to 255 above '~' on every platform.
      auto b = static_cast<uint8_t>(ch);
      if (b == '"' || b == '\\') {
        out.push_back('\\');
        out.push_back(ch);
      } else if (b < ' ' || b > '~') {
        EscapeByte(out, b);
      } else {
        out.push_back(ch);
      }
    }
    out.push_back('"');
  }
  return out;
}

// Generic parameter bytes: characters that would confuse a parser escaped.
std::string ParamString(std::span<const uint8_t> data) {
  std::string out;
  for (uint8_t b : data) {
    if (b < ' ' || b > '~') {
      EscapeByte(out, b);
    } else if (b == '"' || b == ';' || b == ' ' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out;
}

std::string AddrList(const std::vector<netip::Addr>& addrs) {
  std::string out;
  for (size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += addrs[i].ToString();
  }
  return out;
}

// GCC 12 false positive (GCC bug 105329): a string built as
// `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string SvcbString(const RR& rr, const SvcbData& d) {
  std::string s = rr.HeaderString() + std::to_string(d.priority) + " " + SprintName(d.target);
  // Parameters print in the order held; sorting by key happens in Packer::Svcb, not here. The
  // quotes appear even around an empty value.
  for (const SvcbKeyValue& kv : d.value) s += " " + SvcbKeyToString(SvcbKey(kv)) + "=\"" + SvcbValueString(kv) + "\"";
  return s;
}
#pragma GCC diagnostic pop

// Each line brings its own leading newline, since OptString appends it straight after the UDP
// size; the closing newline comes from Msg::String.
std::string EdnsOptionLine(const EdnsOption& o) {
  if (const auto* s = std::get_if<EdnsSubnet>(&o)) {
    std::string a;
    if (!s->address.IsValid())
      a = "<nil>";
    else if (s->address.Unmap().Is4())
      a = s->address.Unmap().ToString();
    else
      a = "[" + s->address.ToString() + "]";
    return fmt::format("\n; SUBNET: {}/{}/{}", a, s->source_netmask, s->source_scope);
  }
  if (const auto* p = std::get_if<EdnsPadding>(&o)) return "\n; PADDING: " + Hex(p->padding);
  // Subnet and padding have returned by now. An alternative added to EdnsOption without a branch
  // above would make this std::get throw.
  const auto& l = std::get<EdnsLocal>(o);
  return fmt::format("\n; LOCAL OPT: {}:0x{}", l.code, Hex(l.data));
}

// GCC 12 false positive (GCC bug 105329): a string built as
// `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string OptString(const RR& rr) {
  // An OPT record reuses the ttl field for the version and flags, so they are decoded here instead
  // of going through HeaderString.
  std::string s = fmt::format("\n;; OPT PSEUDOSECTION:\n; EDNS: version {}; ", OptVersion(rr));
  s += OptDo(rr) ? "flags: do; " : "flags:; ";
  // The 15 bits below the DO flag must be zero, so they are shown just when one is set: a ttl of
  // 0x00008001 prints "flags: do; MBZ: 0x0001".
  if (rr.ttl & 0x7FFF) s += fmt::format("MBZ: 0x{:04x}, ", rr.ttl & 0x7FFF);
  s += "udp: " + std::to_string(OptUDPSize(rr));
  if (const OPT* o = rr.As<OPT>())
    for (const EdnsOption& opt : o->options) s += EdnsOptionLine(opt);
  return s;
}
#pragma GCC diagnostic pop

}  // namespace

std::string SvcbKeyToString(uint16_t key) {
  switch (key) {
    case SvcbMandatoryKey:
      return "mandatory";
    case SvcbAlpnKey:
      return "alpn";
    case SvcbNoDefaultAlpnKey:
      return "no-default-alpn";
    case SvcbPortKey:
      return "port";
    case SvcbIPv4HintKey:
      return "ipv4hint";
    case SvcbECHConfigKey:
      return "ech";
    case SvcbIPv6HintKey:
      return "ipv6hint";
    case 7:
      return "dohpath";
    case 8:
      return "ohttp";
    // Keys without a name above print by number, so key 9 gives key9.
    default:
      return "key" + std::to_string(key);
  }
}

// The alternatives are tried in turn and the last line takes what is left as SvcbLocal; std::get
// throws if a new alternative gets no branch. SvcbString puts the result between quotes, which is
// why quotes inside a value are escaped here.
std::string SvcbValueString(const SvcbKeyValue& kv) {
  if (const auto* m = std::get_if<SvcbMandatory>(&kv)) {
    std::string out;
    for (size_t i = 0; i < m->keys.size(); ++i) {
      if (i > 0) out.push_back(',');
      out += SvcbKeyToString(m->keys[i]);
    }
    return out;
  }
  if (const auto* a = std::get_if<SvcbAlpn>(&kv)) {
    // Commas and backslashes inside an id are escaped twice (once for the
    // list, once for the presentation form).
    std::string out;
    for (size_t i = 0; i < a->alpn.size(); ++i) {
      if (i > 0) out.push_back(',');
      for (char ch : a->alpn[i]) {
        auto b = static_cast<uint8_t>(ch);
        if (b < ' ' || b > '~') {
          EscapeByte(out, b);
        } else if (b == '"' || b == ';' || b == ' ') {
          out.push_back('\\');
          out.push_back(ch);
        } else if (b == ',') {
          // The literal is the six characters \\\044. The presentation form turns them into a
          // backslash and a comma, which the list level then reads as a comma inside the id, so
          // the id a,b prints as a\\\044b.
          out += "\\\\\\044";
        } else if (b == '\\') {
          // Gives \\\092: two backslashes after the first unescaping, one after the second.
          out += "\\\\\\092";
        } else {
          out.push_back(ch);
        }
      }
    }
    return out;
  }
  if (std::holds_alternative<SvcbNoDefaultAlpn>(kv)) return "";
  if (const auto* p = std::get_if<SvcbPort>(&kv)) return std::to_string(p->port);
  if (const auto* h = std::get_if<SvcbIPv4Hint>(&kv)) return AddrList(h->hint);
  if (const auto* e = std::get_if<SvcbECHConfig>(&kv)) return Base64(e->ech);
  if (const auto* h = std::get_if<SvcbIPv6Hint>(&kv)) return AddrList(h->hint);
  return ParamString(std::get<SvcbLocal>(kv).data);
}

// Ends in a tab so that callers can append the rdata text directly.
std::string RR::HeaderString() const {
  return SprintName(name) + "\t" + std::to_string(ttl) + "\t" + ClassToString(cls) + "\t" + TypeToString(type) + "\t";
}

// The visitor picks the format by the alternative held in data, not by the type number, so a
// record whose type and data disagree prints its data's format under its own type name.
std::string RR::String() const {
  struct V {
    const RR& rr;
    std::string operator()(const A& d) const {
      return rr.HeaderString() + (d.addr.IsValid() ? d.addr.ToString() : "");
    }
    std::string operator()(const AAAA& d) const {
      return rr.HeaderString() + (d.addr.IsValid() ? d.addr.ToString() : "");
    }
    std::string operator()(const CNAME& d) const { return rr.HeaderString() + SprintName(d.target); }
    std::string operator()(const NS& d) const { return rr.HeaderString() + SprintName(d.ns); }
    std::string operator()(const PTR& d) const { return rr.HeaderString() + SprintName(d.ptr); }
    std::string operator()(const MX& d) const {
      return rr.HeaderString() + std::to_string(d.preference) + " " + SprintName(d.mx);
    }
    std::string operator()(const TXT& d) const { return rr.HeaderString() + TxtString(d.txt); }
    std::string operator()(const SOA& d) const {
      return rr.HeaderString() + fmt::format("{} {} {} {} {} {} {}", SprintName(d.ns), SprintName(d.mbox),
                                             d.serial, d.refresh, d.retry, d.expire, d.minttl);
    }
    std::string operator()(const SRV& d) const {
      return rr.HeaderString() +
             fmt::format("{} {} {} {}", d.priority, d.weight, d.port, SprintName(d.target));
    }
    std::string operator()(const SVCB& d) const { return SvcbString(rr, d); }
    std::string operator()(const HTTPS& d) const { return SvcbString(rr, d); }
    std::string operator()(const OPT&) const { return OptString(rr); }
    // HeaderString is bypassed because class and type must print as numbers even when they have a
    // mnemonic. An A record with empty rdata unpacks as Unknown, so with class 255 it shows
    // CLASS255, TYPE1 and a length of 0.
    std::string operator()(const Unknown& d) const {
      // RFC 3597: generic class, type and rdata.
      return fmt::format("{}\t{}\tCLASS{}\tTYPE{}\t\\# {} {}", SprintName(rr.name), rr.ttl, rr.cls, rr.type,
                         d.rdata.size(), Hex(d.rdata));
    }
  };
  return std::visit(V{*this}, data);
}

// GCC 12 false positive (GCC bug 105329): a string built as
// `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
std::string Question::String() const {
  return ";" + SprintName(name) + "\t" + ClassToString(qclass) + "\t " + TypeToString(qtype);
}
#pragma GCC diagnostic pop

// Leaves the flags line open after the semicolon, so that Msg::String can put the section counts
// on the same line. An opcode without a mnemonic leaves its place empty, while an rcode falls back
// to its number.
std::string MsgHdr::String() const {
  std::string s = ";; opcode: " + OpcodeToString(opcode) + ", status: " + RcodeToString(rcode) +
                  ", id: " + std::to_string(id) + "\n;; flags:";
  if (response) s += " qr";
  if (authoritative) s += " aa";
  if (truncated) s += " tc";
  if (recursion_desired) s += " rd";
  if (recursion_available) s += " ra";
  if (zero) s += " z";
  if (authenticated_data) s += " ad";
  if (checking_disabled) s += " cd";
  s += ";";
  return s;
}

std::string Msg::String() const {
  // The qualified call matters: a plain String() would call this method again without end.
  std::string s = MsgHdr::String() + " ";
  s += fmt::format("QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", question.size(), answer.size(),
                   ns.size(), extra.size());
  // The OPT record gets its own block ahead of the question, and the additional section below
  // skips records of that type. The additional count printed above still includes it.
  const RR* opt = IsEdns0(*this);
  if (opt) s += OptString(*opt) + "\n";
  if (!question.empty()) {
    s += "\n;; QUESTION SECTION:\n";
    for (const Question& q : question) s += q.String() + "\n";
  }
  if (!answer.empty()) {
    s += "\n;; ANSWER SECTION:\n";
    for (const RR& rr : answer) s += rr.String() + "\n";
  }
  if (!ns.empty()) {
    s += "\n;; AUTHORITY SECTION:\n";
    for (const RR& rr : ns) s += rr.String() + "\n";
  }
  // With an OPT record as the sole entry, the heading is left out, since nothing would follow it.
  if (!extra.empty() && (opt == nullptr || extra.size() > 1)) {
    s += "\n;; ADDITIONAL SECTION:\n";
    for (const RR& rr : extra)
      if (rr.type != TypeOPT) s += rr.String() + "\n";
  }
  return s;
}

}  // namespace zarvo::dnsmsg
