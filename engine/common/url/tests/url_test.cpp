#include "engine/common/url/url.h"

#include <gtest/gtest.h>

namespace zarvo::url {
namespace {

TEST(URL, ParsesComponentsLikeGo) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* user;      // Userinfo::String(), "-" when absent
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
    const char* raw_query;
    const char* fragment;
    const char* opaque;
    const char* out;       // String()
  } cases[] = {
      {"http://www.example.com/", "http", "-", "www.example.com", "www.example.com", "", "/", "", "", "",
       "http://www.example.com/"},
      {"HTTPS://user:p%40ss@h.com:8443/a%20b/c?x=1&y=%20#frag%20ment", "https", "user:p%40ss", "h.com:8443", "h.com",
       "8443", "/a b/c", "x=1&y=%20", "frag ment", "",
       "https://user:p%40ss@h.com:8443/a%20b/c?x=1&y=%20#frag%20ment"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%2001", "ss", "YWVzLTI1Ni1nY206cGFzcw", "1.2.3.4:8388", "1.2.3.4",
       "8388", "", "", "HK 01", "", "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#HK%2001"},
      {"vless://uuid@[2001:db8::1]:443?security=tls&type=ws#name", "vless", "uuid", "[2001:db8::1]:443",
       "2001:db8::1", "443", "", "security=tls&type=ws", "name", "",
       "vless://uuid@[2001:db8::1]:443?security=tls&type=ws#name"},
      {"mailto:john@example.com", "mailto", "-", "", "", "", "", "", "", "john@example.com",
       "mailto:john@example.com"},
      {"http://h/?", "http", "-", "h", "h", "", "/", "", "", "", "http://h/?"},
      {"file:///etc/hosts", "file", "-", "", "", "", "/etc/hosts", "", "", "", "file:///etc/hosts"},
      {"/relative/path?q", "", "-", "", "", "", "/relative/path", "q", "", "", "/relative/path?q"},
      {"//host.com/p", "", "-", "host.com", "host.com", "", "/p", "", "", "", "//host.com/p"},
      {"a/b:c", "", "-", "", "", "", "a/b:c", "", "", "", "a/b:c"},
      {"http://[fe80::1%25en0]:8080/", "http", "-", "[fe80::1%en0]:8080", "fe80::1%en0", "8080", "/", "", "", "",
       "http://[fe80::1%25en0]:8080/"},
      {"trojan://pass@h:443#%E9%A6%99%E6%B8%AF", "trojan", "pass", "h:443", "h", "443", "", "", "香港", "",
       "trojan://pass@h:443#%E9%A6%99%E6%B8%AF"},
      {"http://h/a%2Fb", "http", "-", "h", "h", "", "/a/b", "", "", "", "http://h/a%2Fb"},
      {"http://u@h", "http", "u", "h", "h", "", "", "", "", "", "http://u@h"},
      {"http://:pw@h", "http", ":pw", "h", "h", "", "", "", "", "", "http://:pw@h"},
      {"http://h#a!b(c)", "http", "-", "h", "h", "", "", "", "a!b(c)", "", "http://h#a!b(c)"},
      {"*", "", "-", "", "", "", "*", "", "", "", "*"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
    EXPECT_EQ(r->scheme, c.scheme) << c.in;
    EXPECT_EQ(r->user ? r->user->String() : "-", c.user) << c.in;
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->Hostname(), c.hostname) << c.in;
    EXPECT_EQ(r->Port(), c.port) << c.in;
    EXPECT_EQ(r->path, c.path) << c.in;
    EXPECT_EQ(r->raw_query, c.raw_query) << c.in;
    EXPECT_EQ(r->fragment, c.fragment) << c.in;
    EXPECT_EQ(r->opaque, c.opaque) << c.in;
    EXPECT_EQ(r->String(), c.out) << c.in;
  }
  auto u = Parse("socks5://us%3Aer:p%40ss@h:1080").value();
  EXPECT_EQ(u.user->Username(), "us:er");
  EXPECT_EQ(u.user->Password().value(), "p@ss");
  EXPECT_EQ(u.Redacted(), "socks5://us%3Aer:xxxxx@h:1080");
  EXPECT_FALSE(Parse("http://u@h").value().user->Password());
  EXPECT_EQ(Parse("http://h/a%2Fb?x").value().RequestURI(), "/a%2Fb?x");
  EXPECT_EQ(Parse("http://h").value().RequestURI(), "/");
}

TEST(URL, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1.2.3.4:80", "parse \"1.2.3.4:80\": first path segment in URL cannot contain colon"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://h/\x01", "parse \"http://h/\\x01\": net/url: invalid control character in URL"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://us er@h/", "parse \"http://us er@h/\": net/url: invalid userinfo"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/%4", "parse \"http://h/%4\": invalid URL escape \"%4\""},
      {"http://%41.com/", "parse \"http://%41.com/\": invalid URL escape \"%41\""},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.err);
    ASSERT_NE(As<ParseErrorInfo>(r.error()), nullptr);
  }
  EXPECT_EQ(ParseRequestURI("a/b").error().Text(), "parse \"a/b\": invalid URI for request");
  EXPECT_EQ(ParseRequestURI("/p#frag").value().path, "/p#frag");
}

TEST(URL, QueryValues) {
  auto v = ParseQuery("b=2&a=1&a=x%20y&c=&d&e=a+b").value();
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a")->size(), 2u);
  EXPECT_EQ(v.Get("e"), "a b");
  EXPECT_TRUE(v.Has("d"));
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(v.Encode(), "a=1&a=x+y&b=2&c=&d=&e=a+b");
  v.Del("a");
  v.Set("z", "&=?");
  EXPECT_EQ(v.Encode(), "b=2&c=&d=&e=a+b&z=%26%3D%3F");

  EXPECT_EQ(ParseQuery("a=1;b=2").error().Text(), "invalid semicolon separator in query");
  EXPECT_EQ(ParseQuery("a=%zz&b=1").error().Text(), "invalid URL escape \"%zz\"");
  Values lenient = ParseQueryLenient("a=%zz&b=1&c;d=2");
  EXPECT_FALSE(lenient.Has("a"));
  EXPECT_EQ(lenient.Get("b"), "1");
  EXPECT_FALSE(lenient.Has("c"));
}

TEST(URL, Escaping) {
  struct Case {
    const char* in;
    const char* query;
    const char* path;
  } cases[] = {
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc"},
      {"~-_.", "~-_.", "~-_."},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
      {"é", "%C3%A9", "%C3%A9"},
      {"x:y@z;w,", "x%3Ay%40z%3Bw%2C", "x:y@z%3Bw%2C"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.path).value(), c.in);
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("%zz").error().Text(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("abc%").error().Text(), "invalid URL escape \"%\"");
  EXPECT_EQ(QueryUnescape("%e").error().Text(), "invalid URL escape \"%e\"");
}

}  // namespace
}  // namespace zarvo::url

namespace zarvo::url {
namespace {

TEST(URL, ResolveReference) {
  // The reference examples of RFC 3986 5.4 and a few of Go's own cases.
  const URL base = Parse("http://a/b/c/d;p?q").value();
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {"?", "http://a/b/c/d;p?"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},  // never above the root
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},  // dots in the query stay
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},  // opaque: kept as given
      {"mailto:x@y", "mailto:x@y"},
      {"//u@h2/../x", "http://u@h2/x"},
      {"a%2Fb/../c", "http://a/b/c/c"},  // an escaped slash is not a separator
      {"HTTPS://H/./a/../b", "https://H/b"},
  };
  for (const auto& c : cases) {
    auto ref = Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base.ResolveReference(*ref).String(), c.want) << c.ref;
    EXPECT_EQ(base.Parse(c.ref).value().String(), c.want) << c.ref;
  }

  const URL escaped = Parse("http://h/a%2Fb/c?x#f").value();
  EXPECT_EQ(escaped.Parse("d").value().String(), "http://h/a%2Fb/d");
  EXPECT_EQ(escaped.Parse("d").value().path, "/a/b/d");
  EXPECT_EQ(escaped.Parse("#g").value().String(), "http://h/a%2Fb/c?x#g");
  EXPECT_EQ(escaped.Parse("../e").value().String(), "http://h/e");
  EXPECT_EQ(Parse("http://h").value().Parse("z").value().String(), "http://h/z");
  EXPECT_EQ(base.Parse("http://x y/").error().Text(), "parse \"http://x y/\": invalid character \" \" in host name");
}

TEST(URL, JoinPath) {
  struct Case {
    const char* base;
    std::vector<std::string> elem;
    const char* want;
  } cases[] = {
      {"https://h/a/b", {"c", "d"}, "https://h/a/b/c/d"},
      {"https://h/a/b/", {"../c"}, "https://h/a/c"},
      {"https://h", {"a/"}, "https://h/a/"},              // the trailing slash of the last element stays
      {"https://h/a/", {""}, "https://h/a"},
      {"https://h/a", {"./"}, "https://h/a/"},
      {"https://h/a", {"../../.."}, "https://h/"},
      {"https://h//a", {"b//c/"}, "https://h/a/b/c/"},    // repeated slashes collapse
      {"https://h/a", {"/b"}, "https://h/a/b"},
      {"https://h/a/..", {}, "https://h/"},
      {"https://h/x%2Fy", {"z"}, "https://h/x%2Fy/z"},
      {"https://h/", {"a b", "c?d"}, "https://h/a%20b/c%3Fd"},
      {"https://h?q=1#f", {"p"}, "https://h/p?q=1#f"},
      {"a/b", {"../../c"}, "c"},                           // a relative base stays relative
      {"a", {".."}, ""},
      {"", {"x"}, "x"},
  };
  for (const auto& c : cases) {
    auto r = JoinPath(c.base, c.elem);
    ASSERT_TRUE(r) << c.base << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.base;
  }
  EXPECT_EQ(Parse("http://h/a").value().JoinPath({"b c"}).value().path, "/a/b c");
  // A bad escape in an element is reported, not silently dropped.
  EXPECT_EQ(JoinPath("https://h/", {"%zz"}).value(), "https://h/");
  EXPECT_EQ(JoinPath("http://[::1", {"a"}).error().Text(), "parse \"http://[::1\": missing ']' in host");
}

}  // namespace
}  // namespace zarvo::url
