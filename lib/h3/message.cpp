/*
 * Converts requests and responses to HTTP/3 field lists and back. The two directions differ in
 * strictness: when sending, AppendRegular silently leaves out fields that may not be sent, while
 * the parsers refuse the whole message at the first bad field. Parsing goes through the list once,
 * splitting pseudo-header fields from regular ones, then checks which combination was present.
 * Refusals are stream errors with kMessageError, so they do not fail the connection.
 */
#include "lib/h3/message.h"

#include <algorithm>
#include <charconv>

#include "lib/h3/errors.h"

namespace zarvo::h3 {

namespace {

// Compares exactly, so names must already be lower case: AppendRegular lowers them first, and
// CheckRegular has refused capitals by then.
bool ConnectionSpecific(std::string_view n) {
  return n == "connection" || n == "keep-alive" || n == "proxy-connection" || n == "transfer-encoding" ||
         n == "upgrade";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void AppendRegular(Fields& out, const Fields& in) {
  for (const auto& f : in) {
    auto n = Lower(f.name);
    // Dropping names that start with a colon keeps the headers from adding a second :path or
    // :status.
    if (n.empty() || n[0] == ':' || ConnectionSpecific(n)) continue;
    if (n == "te" && f.value != "trailers") continue;
    out.push_back({std::move(n), f.value});
  }
}

Unexpected Malformed(const std::string& why) { return Fail(StreamError(kMessageError, why)); }

// Checks of every regular field: a lower-case token name, no
// connection-specific field, "te" only as "trailers", no line breaks or
// NUL in values.
Result<void> CheckRegular(const Field& f) {
  if (f.name.empty()) return Malformed("empty field name");
  for (unsigned char c : f.name)
    if (c <= 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') || c == ':')
      return Malformed("invalid field name " + f.name);
  for (unsigned char c : f.value)
    if (c == 0 || c == '\r' || c == '\n') return Malformed("invalid value of " + f.name);
  if (ConnectionSpecific(f.name)) return Malformed("connection-specific field " + f.name);
  if (f.name == "te" && f.value != "trailers") return Malformed("te other than trailers");
  return {};
}

}  // namespace

// Pseudo-header fields go first, since ParseRequest refuses one after a regular field. A plain
// CONNECT sends only :method and :authority; one with a protocol also sends :protocol, :scheme and
// :path.
Fields RequestFields(const Request& r) {
  Fields out = {{":method", r.method}};
  const bool classic = r.method == "CONNECT" && r.protocol.empty();
  if (!r.protocol.empty()) out.push_back({":protocol", r.protocol});
  if (!classic) out.push_back({":scheme", r.scheme});
  if (!r.authority.empty()) out.push_back({":authority", r.authority});
  if (!classic) out.push_back({":path", r.path.empty() ? "/" : r.path});
  AppendRegular(out, r.headers);
  return out;
}

Fields ResponseFields(const Response& r) {
  Fields out = {{":status", std::to_string(r.status)}};
  AppendRegular(out, r.headers);
  return out;
}

// Flags record presence apart from value, so a field that was sent empty still counts as sent, for
// example when CONNECT must not carry :path.
Result<Request> ParseRequest(const Fields& f) {
  Request r;
  bool regular = false, has_method = false, has_scheme = false, has_authority = false, has_path = false;
  bool has_protocol = false;
  bool has_host = false;
  for (const auto& x : f) {
    if (!x.name.empty() && x.name[0] == ':') {
      if (regular) return Malformed("pseudo-header field after a regular one");
      // A second occurrence fails even if its value is the same.
      auto take = [&](bool& seen, std::string& into) -> Result<void> {
        if (seen) return Malformed("repeated " + x.name);
        seen = true;
        into = x.value;
        return {};
      };
      Result<void> ok;
      if (x.name == ":method")
        ok = take(has_method, r.method);
      else if (x.name == ":scheme")
        ok = take(has_scheme, r.scheme);
      else if (x.name == ":authority")
        ok = take(has_authority, r.authority);
      else if (x.name == ":path")
        ok = take(has_path, r.path);
      else if (x.name == ":protocol")
        ok = take(has_protocol, r.protocol);
      else
        return Malformed("unknown pseudo-header field " + x.name);
      if (!ok) return Fail(ok.error());
      continue;
    }
    // An empty name also lands here and is refused by CheckRegular.
    regular = true;
    if (auto ok = CheckRegular(x); !ok) return Fail(ok.error());
    if (x.name == "host") has_host = true;
    r.headers.push_back(x);
  }
  if (!has_method || r.method.empty()) return Malformed("missing :method");
  if (has_protocol) {
    // Tests the flag, not the string, so an empty :protocol is refused instead of passing as a
    // plain CONNECT.
    if (r.method != "CONNECT" || r.protocol.empty()) return Malformed(":protocol outside CONNECT");
    if (!has_scheme || r.scheme.empty() || !has_path || r.path.empty() || !has_authority ||
        r.authority.empty())
      return Malformed("extended CONNECT without :scheme, :path or :authority");
  } else if (r.method == "CONNECT") {
    if (has_scheme || has_path) return Malformed("CONNECT with :scheme or :path");
    if (!has_authority || r.authority.empty()) return Malformed("CONNECT without :authority");
  } else {
    if (!has_scheme || r.scheme.empty()) return Malformed("missing :scheme");
    if (!has_path || r.path.empty()) return Malformed("missing :path");
    // For http and https a host field can stand in for :authority; other schemes may go without
    // both.
    if ((r.scheme == "http" || r.scheme == "https") && (!has_authority || r.authority.empty()) && !has_host)
      return Malformed("missing :authority");
  }
  // Only validity matters here; the number is discarded, and callers needing it call ContentLength
  // again.
  if (auto cl = ContentLength(r.headers); !cl) return Fail(cl.error());
  return r;
}

Result<Response> ParseResponse(const Fields& f) {
  Response r;
  bool regular = false, has_status = false;
  for (const auto& x : f) {
    if (!x.name.empty() && x.name[0] == ':') {
      if (regular) return Malformed("pseudo-header field after a regular one");
      if (x.name != ":status") return Malformed("unknown pseudo-header field " + x.name);
      if (has_status) return Malformed("repeated :status");
      has_status = true;
      int v = 0;
      auto [p, ec] = std::from_chars(x.value.data(), x.value.data() + x.value.size(), v);
      // Exactly three characters, all consumed, and at least 100: "200" passes, while "2000",
      // "20x", "-10" and "099" fail.
      if (ec != std::errc() || p != x.value.data() + x.value.size() || x.value.size() != 3 || v < 100)
        return Malformed("invalid :status " + x.value);
      r.status = v;
      continue;
    }
    regular = true;
    if (auto ok = CheckRegular(x); !ok) return Fail(ok.error());
    r.headers.push_back(x);
  }
  if (!has_status) return Malformed("missing :status");
  if (auto cl = ContentLength(r.headers); !cl) return Fail(cl.error());
  return r;
}

// Unlike the parsers, this does not examine a content-length value.
Result<void> CheckTrailers(const Fields& f) {
  for (const auto& x : f) {
    if (!x.name.empty() && x.name[0] == ':') return Malformed("pseudo-header field in trailers");
    if (auto ok = CheckRegular(x); !ok) return Fail(ok.error());
  }
  return {};
}

// Absent gives an empty optional, not 0. Names are matched in lower case only.
Result<std::optional<uint64_t>> ContentLength(const Fields& f) {
  std::optional<uint64_t> out;
  for (const auto& x : f) {
    if (x.name != "content-length") continue;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(x.value.data(), x.value.data() + x.value.size(), v);
    // Overflow of 64 bits sets ec, and a list such as "42, 42" stops at the comma, so both are
    // invalid.
    if (x.value.empty() || ec != std::errc() || p != x.value.data() + x.value.size())
      return Malformed("invalid content-length");
    // Repeats are compared as numbers: "42" twice gives 42, "42" and "43" conflict.
    if (out && *out != v) return Malformed("conflicting content-length");
    out = v;
  }
  return out;
}

}  // namespace zarvo::h3
