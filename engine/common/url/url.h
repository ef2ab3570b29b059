// URLs read and written by Go's net/url rules, which are more lenient than
// RFC 3986 in the places share links and subscriptions rely on (any scheme,
// opaque forms, user info kept as given, raw query text).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::url {

// Decoded user name and optional password. String() gives the escaped
// form ("user:p%40ss").
class Userinfo {
 public:
  Userinfo() = default;
  explicit Userinfo(std::string username) : username_(std::move(username)) {}
  Userinfo(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)), password_set_(true) {}
  const std::string& Username() const { return username_; }
  // The password and whether one was given (Go's (string, bool)).
  std::optional<std::string> Password() const {
    return password_set_ ? std::optional<std::string>(password_) : std::nullopt;
  }
  std::string String() const;

  friend bool operator==(const Userinfo&, const Userinfo&) = default;

 private:
  std::string username_;
  std::string password_;
  bool password_set_ = false;
};

// Query parameters: each key with its values in order; keys sorted.
class Values {
 public:
  // The first value of key, "" when absent.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* GetAll(std::string_view key) const;
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  bool empty() const { return m_.empty(); }
  // "a=1&b=x+y", keys in sorted order, values in order.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

struct URL {
  std::string scheme;        // lower-cased
  std::string opaque;        // "mailto:x@y" keeps "x@y" here
  std::optional<Userinfo> user;
  std::string host;          // "host", "host:port", "[::1]:port" (decoded)
  std::string path;          // decoded
  std::string raw_path;      // the escaped path when it differs from the default escaping
  bool omit_host = false;    // "file:///x" style: empty authority not written
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // escaped, without "?"
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // the escaped fragment when it differs from the default

  // Host without port and brackets ("::1" for "[::1]:80").
  std::string Hostname() const;
  // The port digits, "" when absent.
  std::string Port() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The query parsed leniently (malformed pairs left out).
  Values Query() const;
  // Path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;
  bool IsAbs() const { return !scheme.empty(); }
  // The URL as Go rebuilds it.
  std::string String() const;
  // String() with the password replaced by "xxxxx".
  std::string Redacted() const;

  // ref resolved against this URL as base (RFC 3986 section 5.2): an
  // absolute ref is returned as it is (its path cleaned of dot segments);
  // otherwise the base's scheme, authority and, for an empty ref, query and
  // fragment are kept, and the paths are merged.
  URL ResolveReference(const URL& ref) const;
  // Parses ref and resolves it against this URL (a redirect's Location).
  Result<URL> Parse(std::string_view ref) const;
  // The URL with the escaped elements appended to its path, joined by "/",
  // cleaned of "." and ".." elements and repeated slashes; a trailing slash
  // of the last element is kept. An element with a bad escape is an error.
  Result<URL> JoinPath(const std::vector<std::string>& elem) const;
};

// Payload of every parse error: `parse "x": missing protocol scheme`.
struct ParseErrorInfo {
  std::string op;
  std::string url;
};

// Go's url.Parse: scheme, opaque part, user info, host, path, query and a
// percent-decoded fragment. Errors: "missing protocol scheme", "first path
// segment in URL cannot contain colon", "net/url: invalid control character
// in URL", "net/url: invalid userinfo", `invalid port ":x" after host`,
// `invalid character " " in host name`, `invalid URL escape "%zz"`.
Result<URL> Parse(std::string_view raw);
// Go's url.ParseRequestURI: an absolute URL or absolute path, no fragment.
Result<URL> ParseRequestURI(std::string_view raw);

// Parses base and appends the path elements (URL::JoinPath), as a string.
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& elem);

// Strict: the first malformed pair is an error.
Result<Values> ParseQuery(std::string_view query);
// Lenient: malformed pairs are left out (Go's URL.Query()).
Values ParseQueryLenient(std::string_view query);

std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace zarvo::url
