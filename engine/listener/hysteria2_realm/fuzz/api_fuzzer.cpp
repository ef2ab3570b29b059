// Arbitrary requests through the rendezvous server's router in memory: the
// first byte picks the method, then the path (after "/v1/", up to a line
// feed), the Authorization value and a forwarding header (a line each),
// and the rest is the body. Each answer is a JSON error or success with one
// of the table's statuses; nothing crashes or waits (a fresh service has
// no session, so no stream or connect stays open).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

#include "engine/listener/hysteria2_realm/hysteria2_realm.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

std::string Line(const uint8_t*& p, const uint8_t* end) {
  std::string s;
  while (p < end && *p != '\n') {
    // Bytes HTTP/1.1 cannot carry in a request line or header stay out.
    if (*p != '\r' && *p != 0) s += char(*p);
    ++p;
  }
  if (p < end) ++p;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const kMethods[] = {"GET", "POST", "DELETE", "PUT", "PATCH", "HEAD"};
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::string path = "/v1/" + Line(p, end);
  for (char& c : path)
    if (c == ' ') c = '/';
  const std::string auth = Line(p, end), fwd = Line(p, end);
  const std::string body(p, end);
  std::string req = std::string(kMethods[data[0] % 6]) + " " + path + " HTTP/1.1\r\nHost: realm\r\n";
  if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
  if (!fwd.empty()) req += "X-Forwarded-For: " + fwd + "\r\n";
  req += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  hysteria2_realm::Options o;
  o.Token = "tok";
  o.MaxRealmsPerIP = 1;
  o.ProxyHeader = "X-Forwarded-For";
  o.Clock.ConnectWait = std::chrono::milliseconds(0);
  auto svc = hysteria2_realm::Service::New(o);
  if (!svc) std::abort();
  boost::asio::io_context io;
  auto c = std::make_shared<testing::MemConn>(io.get_executor(), std::vector<uint8_t>(req.begin(), req.end()));
  http::ServerOptions so;
  so.h2c = false;
  auto server = std::make_shared<http::Server>((*svc)->Handler(), so);
  boost::asio::co_spawn(io, server->ServeConn(c), boost::asio::detached);
  io.run();
  const std::string out(c->out.begin(), c->out.end());
  if (!out.empty() && out.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  return 0;
}
