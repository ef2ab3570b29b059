// The TLS and HTTP sniffers. Both re-read the data from its start on every
// call; the dispatcher calls again with more bytes when asked.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>

#include "engine/common/netip/netip.h"
#include "engine/component/sniffer/sniffer.h"

namespace zarvo::sniff {

#define SNIFF_SENTINEL(fn, text)     \
  const Error& fn() {                \
    static const Error e(text);      \
    return e;                        \
  }
SNIFF_SENTINEL(ErrNoClue, "not enough information for making a decision")
SNIFF_SENTINEL(ErrNotTLSHeader, "not TLS header")
SNIFF_SENTINEL(ErrNotClientHello, "not client hello")
SNIFF_SENTINEL(ErrNotHTTP, "not an HTTP")
SNIFF_SENTINEL(ErrHostIsIP, "host is ip")
SNIFF_SENTINEL(ErrUnsupportedSniffer, "unsupported sniffer")
SNIFF_SENTINEL(ErrAllSnifferFailed, "all sniffer failed")
SNIFF_SENTINEL(ErrTODO, "TODO")
SNIFF_SENTINEL(ErrNotQUIC, "not QUIC")
SNIFF_SENTINEL(ErrNotQUICInitial, "not QUIC initial packet")
SNIFF_SENTINEL(ErrQUICDecrypt, "QUIC decryption failed")
SNIFF_SENTINEL(ErrShortBuffer, "short buffer")
#undef SNIFF_SENTINEL

Error NeedMoreError(size_t length, const Error& reason) {
  return Error::WithPayload(fmt::format("{}, need at least length: {}", reason.Text(), length), NeedAtLeast{length},
                            {reason});
}

std::optional<size_t> NeededLength(const Error& err) {
  if (const auto* p = err.PayloadAs<NeedAtLeast>()) return p->length;
  return std::nullopt;
}

Result<std::string> Verdict::ToResult() && {
  switch (kind) {
    case Kind::Name:
      return std::move(name);
    case Kind::Need:
      return Fail(NeedMoreError(need, *err));
    case Kind::Fail:
      break;
  }
  return Fail(*err);
}

namespace {

inline size_t U16(const uint8_t* p) { return size_t{p[0]} << 8 | p[1]; }
inline size_t U24(const uint8_t* p) { return size_t{p[0]} << 16 | size_t{p[1]} << 8 | p[2]; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view AsText(ConstBytes d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

}  // namespace

// ---- TLS ----

Verdict ReadClientHelloVerdict(ConstBytes data) {
  size_t n = data.size();
  const uint8_t* d = data.data();
  if (n == 0) return Verdict::Needs(1);
  if (d[0] != 1) return Verdict::Failed(ErrNotClientHello());
  if (n < 4) return Verdict::Needs(4);
  const size_t total = 4 + U24(d + 1);
  if (n > total) n = total;

  // Requiring k: past the declared message the data is malformed, short of
  // it the caller must bring more.
  std::optional<Verdict> miss;
  auto require = [&](size_t k) {
    if (total < k) {
      miss = Verdict::Failed(ErrNotClientHello());
      return false;
    }
    if (n < k) {
      miss = Verdict::Needs(k);
      return false;
    }
    return true;
  };

  if (!require(39)) return std::move(*miss);
  const size_t sid = d[38];
  if (sid > 32) return Verdict::Failed(ErrNotClientHello());
  const size_t s = 39 + sid;
  if (!require(s) || !require(s + 2)) return std::move(*miss);
  const size_t cs = U16(d + s);
  if (cs % 2 != 0) return Verdict::Failed(ErrNotClientHello());
  const size_t c = s + 2 + cs;
  if (!require(c) || !require(c + 1)) return std::move(*miss);
  const size_t e = c + 1 + d[c];
  if (!require(e)) return std::move(*miss);
  if (e == total) return Verdict::Failed(ErrNotClientHello());
  if (!require(e + 2)) return std::move(*miss);
  const size_t extEnd = e + 2 + U16(d + e);
  if (extEnd != total) return Verdict::Failed(ErrNotClientHello());

  size_t pos = e + 2;
  for (;;) {
    if (pos == extEnd) return Verdict::Failed(ErrNotTLSHeader());
    if (!require(pos + 4)) return std::move(*miss);
    const size_t type = U16(d + pos);
    const size_t len = U16(d + pos + 2);
    const size_t next = pos + 4 + len;
    if (next > extEnd) return Verdict::Failed(ErrNotClientHello());
    if (type == 0) {
      if (len < 2) return Verdict::Failed(ErrNotClientHello());
      if (!require(pos + 6)) return std::move(*miss);
      const size_t listEnd = pos + 6 + U16(d + pos + 4);
      if (listEnd != next) return Verdict::Failed(ErrNotClientHello());
      size_t entry = pos + 6;
      while (entry < listEnd) {
        if (!require(entry + 3)) return std::move(*miss);
        const uint8_t nameType = d[entry];
        const size_t entryEnd = entry + 3 + U16(d + entry + 1);
        if (entryEnd > listEnd) return Verdict::Failed(ErrNotClientHello());
        if (n < entryEnd) return Verdict::Needs(entryEnd);
        if (nameType == 0) {
          std::string_view name = AsText(data.subspan(entry + 3, entryEnd - entry - 3));
          if (!name.empty() && name.back() == '.') return Verdict::Failed(ErrNotClientHello());
          return Verdict::Found(std::string(name));
        }
        entry = entryEnd;
      }
    } else {
      if (next == extEnd) return Verdict::Failed(ErrNotTLSHeader());
      if (n < next) return Verdict::Needs(next);
    }
    pos = next;
  }
}

Result<std::string> ReadClientHello(ConstBytes data) { return ReadClientHelloVerdict(data).ToResult(); }

Verdict SniffTLSVerdict(ConstBytes data) {
  const size_t size = data.size();
  const uint8_t* d = data.data();
  size_t pos = 0;
  bool first = true;
  // The handshake bytes of the records read so far, kept only once the
  // ClientHello turns out to continue in a later record.
  std::vector<uint8_t> acc;
  for (;;) {
    if (size - pos < 5) return Verdict::Needs(pos + 5);
    if (d[pos] != 22 || d[pos + 1] != 3) return Verdict::Failed(ErrNotTLSHeader());
    const size_t len = U16(d + pos + 3);
    if (len > 16384) return Verdict::Failed(ErrNotTLSHeader());
    if (len == 0) return Verdict::Failed(ErrNotClientHello());
    const size_t recEnd = pos + 5 + len;
    const size_t avail = std::min(recEnd, size);
    ConstBytes fragment = data.subspan(pos + 5, avail - pos - 5);
    ConstBytes hs = fragment;
    if (!first) {
      acc.insert(acc.end(), fragment.begin(), fragment.end());
      hs = acc;
    }
    Verdict v = ReadClientHelloVerdict(hs);
    if (v.kind != Verdict::Kind::Need) return v;
    if (avail < recEnd) return Verdict::Needs(avail + std::min(recEnd - avail, v.need - hs.size()));
    if (first) acc.assign(fragment.begin(), fragment.end());
    first = false;
    pos = recEnd;
  }
}

Result<std::string> SniffTLS(ConstBytes data) { return SniffTLSVerdict(data).ToResult(); }

// ---- host names ----

namespace {

// net.SplitHostPort's acceptance, without building error texts: the host
// part when text is host:port or [host]:port.
std::optional<std::string_view> SplitHost(std::string_view s) {
  size_t i = s.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  size_t j = 0, k = 0;
  if (!s.empty() && s[0] == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == s.size() || end + 1 != i) return std::nullopt;
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (s.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (s.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return host;
}

Verdict ParseHost(std::string_view s) {
  if (s.empty()) return Verdict::Failed(ErrNoClue());
  if (auto h = SplitHost(s)) s = *h;
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty()) return Verdict::Failed(ErrNoClue());
  std::string out(s);
  for (char& c : out) c = Lower(c);
  if (netip::ParseAddr(out)) return Verdict::Failed(ErrHostIsIP());
  return Verdict::Found(std::move(out));
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsDomainName(std::string_view s) {
  if (s.empty() || s == ".") return false;
  size_t limit = s.back() == '.' ? 254 : 253;
  if (s.size() > limit) return false;
  bool nonNumeric = false;
  char last = '.';
  size_t partLen = 0;
  for (char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      partLen++;
    } else if (c >= '0' && c <= '9') {
      partLen++;
    } else if (c == '-') {
      if (last == '.') return false;
      partLen++;
      nonNumeric = true;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  if (last == '-' || partLen > 63) return false;
  return nonNumeric;
}

// ---- HTTP ----

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "CONNECT", "PATCH", "TRACE"};

Verdict SniffHTTP1(std::string_view d) {
  size_t sp = d.find(' ');
  if (sp == std::string_view::npos) {
    for (auto m : kMethods)
      if (d.size() <= m.size() && EqualFold(m.substr(0, d.size()), d)) return Verdict::Needs(d.size() + 1);
    return Verdict::Failed(ErrNotHTTP());
  }
  std::string_view method = d.substr(0, sp);
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](auto m) { return EqualFold(m, method); }))
    return Verdict::Failed(ErrNotHTTP());
  size_t crlf = d.find("\r\n");
  if (crlf == std::string_view::npos) return Verdict::Needs(d.size() + 1);
  std::string_view line = d.substr(0, crlf);
  if (line.size() <= 13) return Verdict::Failed(ErrNoClue());
  std::string_view rest = line.substr(sp + 1);
  size_t sp2 = rest.find(' ');
  if (sp2 == std::string_view::npos || sp2 == 0) return Verdict::Failed(ErrNoClue());
  std::string_view target = rest.substr(0, sp2);
  if (target[0] != '*' && target[0] != '/') {
    if (size_t p = target.find("://"); p != std::string_view::npos) target = target.substr(p + 3);
    if (size_t p = target.find_first_of("/?#"); p != std::string_view::npos) target = target.substr(0, p);
    if (size_t p = target.find('@'); p != std::string_view::npos) target = target.substr(p + 1);
    Verdict v = ParseHost(target);
    if (v.kind == Verdict::Kind::Name) return v;
  }
  size_t pos = 0;
  for (;;) {
    size_t e = d.find("\r\n", pos);
    if (e == std::string_view::npos) return Verdict::Needs(d.size() + 1);
    std::string_view h = d.substr(pos, e - pos);
    if (h.empty()) return Verdict::Failed(ErrNoClue());
    if (size_t colon = h.find(':'); colon != std::string_view::npos && EqualFold(h.substr(0, colon), "host"))
      return ParseHost(TrimSpace(h.substr(colon + 1)));
    pos = e + 2;
  }
}

// One header block's worth of HPACK state: a fresh 4,096-byte table per
// call, as the sniffer re-reads the data from its start every time.
class Hpack {
 public:
  Hpack() {
    if (nghttp2_hd_inflate_new(&inf_) != 0) inf_ = nullptr;
  }
  ~Hpack() {
    if (inf_) nghttp2_hd_inflate_del(inf_);
  }
  Hpack(const Hpack&) = delete;
  Hpack& operator=(const Hpack&) = delete;

  // Decodes a fragment; false on a decoder error (the decoder is then
  // unusable and stays failed).
  bool Feed(ConstBytes in) {
    if (!inf_ || failed_) return false;
    const uint8_t* p = in.data();
    size_t left = in.size();
    while (left > 0) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t r = nghttp2_hd_inflate_hd2(inf_, &nv, &flags, p, left, 0);
      if (r < 0) {
        failed_ = true;
        return false;
      }
      p += r;
      left -= static_cast<size_t>(r);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
        if (name == ":authority") authority_ = std::string(value);
        else if (name == "host") host_ = std::string(value);
      }
      if (r == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) break;
    }
    return true;
  }
  bool failed() const { return failed_; }
  const std::optional<std::string>& authority() const { return authority_; }
  const std::optional<std::string>& host() const { return host_; }

 private:
  nghttp2_hd_inflater* inf_ = nullptr;
  bool failed_ = false;
  std::optional<std::string> authority_, host_;
};

Verdict SniffHTTP2(ConstBytes data) {
  const size_t size = data.size();
  const uint8_t* d = data.data();
  auto fail = [] { return Verdict::Failed(ErrNoClue()); };
  size_t pos = kPreface.size();
  bool first = true, open = false;
  uint32_t openStream = 0;
  std::optional<Hpack> hpack;
  for (;;) {
    if (size - pos < 9) return Verdict::Needs(pos + 9);
    const size_t len = U24(d + pos);
    const uint8_t type = d[pos + 3], flags = d[pos + 4];
    const uint32_t stream = (uint32_t{d[pos + 5]} << 24 | uint32_t{d[pos + 6]} << 16 | uint32_t{d[pos + 7]} << 8 |
                             uint32_t{d[pos + 8]}) &
                            0x7fffffffu;
    if (first) {
      if (type != 4 || (flags & 0x1)) return fail();
      first = false;
    }
    if (len > 16384) return fail();
    if (type == 4) {
      if (stream != 0) return fail();
      if ((flags & 0x1) ? len != 0 : len % 6 != 0) return fail();
    }
    if (open) {
      if (type != 9 || stream != openStream) return fail();
    } else if (type == 9) {
      return fail();
    } else if (type == 1) {
      if (stream == 0) return fail();
      open = true;
      openStream = stream;
    } else {
      if (size - pos - 9 < len) return Verdict::Needs(pos + 9 + len);
      pos += 9 + len;
      continue;
    }

    size_t start = 0, end = len;
    if (type == 1 && (flags & 0x8)) {
      if (len == 0) return fail();
      if (size < pos + 10) return Verdict::Needs(pos + 10);
      size_t pad = d[pos + 9];
      if (pad >= len) return fail();
      start = 1;
      end = len - pad;
    }
    if (type == 1 && (flags & 0x20)) {
      if (end - start < 5) return fail();
      start += 5;
    }
    const size_t present = size - pos - 9;
    const size_t fragEnd = std::min(end, present);
    if (start < fragEnd) {
      if (!hpack) hpack.emplace();
      hpack->Feed(data.subspan(pos + 9 + start, fragEnd - start));
    }
    if (hpack) {
      if (hpack->authority()) return ParseHost(*hpack->authority());
      if (hpack->host()) return ParseHost(*hpack->host());
      if (hpack->failed()) return fail();
    }
    if ((flags & 0x4) && (start == end || present >= end)) return fail();
    if (present < len) {
      if (present < end) return present >= start ? Verdict::Needs(size + 1) : Verdict::Needs(pos + 9 + start + 1);
      return Verdict::Needs(pos + 9 + len);
    }
    pos += 9 + len;
  }
}

}  // namespace

Verdict SniffHTTPVerdict(ConstBytes data) {
  std::string_view d = AsText(data);
  if (d.size() < kPreface.size() && kPreface.starts_with(d)) return Verdict::Needs(d.size() + 1);
  if (d.starts_with(kPreface)) return SniffHTTP2(data);
  return SniffHTTP1(d);
}

Result<std::string> SniffHTTP(ConstBytes data) { return SniffHTTPVerdict(data).ToResult(); }

}  // namespace zarvo::sniff
