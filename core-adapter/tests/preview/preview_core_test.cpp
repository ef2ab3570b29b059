// core.previewDelay and stand-alone diagnosis jobs through the real core,
// stopped: ss-server as the node, nginx as the test site, dnsmasq as the
// profile's nameserver.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/write.hpp>

#include "core-adapter/tests/core_test_support.h"
#include "core-adapter/tests/ss/ss_support.h"
#include "engine/listener/inbound/inbound.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::previewtest {
namespace {

using testutil::CallCore;
using testutil::CoreReply;

// Checks what a stopped core answers to previews, with real peers on loopback. The helpers build a
// YAML profile from node lines and wrap it in a JSON request. core.previewDelay answers in the
// call itself, while core.nodeDiagnosis only starts a job, which finished() then polls by
// requestId. Where a test must act in the middle of a measurement, it plays the node or the site
// with its own acceptor, and its accept() marks the moment when the work is under way.
constexpr const char* kMethod = "aes-128-gcm";
// The server in SetUp and the node lines from ssNode both take the cipher and password from these
// constants, so the two ends agree.
constexpr const char* kPassword = "preview-pass";

std::string quote(const std::string& s) { return value::QuoteJSON(s); }

// The fixed revision lets a test see that the reply carries back the one it was sent.
std::string request(const std::string& config, const std::string& name, const std::string& url,
                    int timeout = 5000) {
  return "{\"config\":" + quote(config) + ",\"name\":" + quote(name) + ",\"url\":" + quote(url) +
         ",\"timeout\":" + std::to_string(timeout) + ",\"revision\":\"rev-7\"}";
}

// Gives one entry of a proxies list, ending in a line break so that entries can be joined. The
// extra text goes in as it is and must bring its own leading comma, as in ", dialer-proxy:
// direct". Name and server are not quoted, so they must be plain YAML words.
std::string ssNode(const std::string& name, const std::string& server, uint16_t port, const std::string& extra = "") {
  return "  - {name: " + name + ", type: ss, server: " + server + ", port: " + std::to_string(port) +
         ", cipher: " + kMethod + ", password: " + kPassword + extra + "}\n";
}

class PreviewCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("ss-server");
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    std::ofstream(site_.File("index.html")) << "ok\n";
    nginx_ = keep(testing::StartNginx(nginxDir_.path(), site_.path(), &webPort_));
    if (!nginx_) ZARVO_SKIP_OR_FAIL_IN_CI("nginx did not start");
    ss_ = keep(testing::StartSsServer({kMethod, kPassword, false, {}, logs_.File("ss.log")}, &ssPort_));
    if (!ss_) ZARVO_SKIP_OR_FAIL_IN_CI("ss-server did not start");
    // ss.test resolves to the loopback address where ss-server is reached, while nowhere.test is
    // listed without an address, so looking it up yields none. The log is read by the delay test.
    dns_ = keep(testing::StartDnsmasq({"--log-queries", "--log-facility=" + logs_.File("dns.log"),
                                       "--address=/ss.test/127.0.0.1", "--address=/nowhere.test/"},
                                      &dnsPort_));
    if (!dns_) ZARVO_SKIP_OR_FAIL_IN_CI("dnsmasq did not start");
    ASSERT_TRUE(engine_.Initialize(data_.path()));
    // Needs webPort_, which is filled in when nginx starts.
    url_ = "http://127.0.0.1:" + std::to_string(webPort_) + "/";
  }

  // Declared before the peers, so the directories that hold their pages and logs are removed after
  // the peers are gone.
  testing::TempDir data_, site_, nginxDir_, logs_;
  // Moves a started peer to the heap so that a fixture member can hold it; a peer that did not
  // start becomes null, which SetUp tests.
  static std::unique_ptr<testing::Peer> keep(std::optional<testing::Peer> p) {
    return p ? std::make_unique<testing::Peer>(std::move(*p)) : nullptr;
  }
  std::unique_ptr<testing::Peer> nginx_, ss_, dns_;
  uint16_t webPort_ = 0, ssPort_ = 0, dnsPort_ = 0;
  std::string url_;
  // Last member, so it is destroyed first, while the peers it may be talking to still exist.
  Engine engine_;
};

TEST_F(PreviewCore, DelaysAndRefusalsWhileStopped) {
  const std::string dns = "dns: {nameserver: ['127.0.0.1:" + std::to_string(dnsPort_) + "']}\n";
  // The first three nodes work: by address, by a name that needs the profile's DNS, and through
  // another node. The others fail in one way each: a port with no listener, a node that is its own
  // front hop, and a front hop that is not in the list.
  const std::string profile = dns + "proxies:\n" + ssNode("direct", "127.0.0.1", ssPort_) +
                              ssNode("named", "ss.test", ssPort_) +
                              ssNode("chained", "127.0.0.1", ssPort_, ", dialer-proxy: direct") +
                              ssNode("closed", "127.0.0.1", static_cast<uint16_t>(testing::FreeTcpPort())) +
                              ssNode("loop", "127.0.0.1", ssPort_, ", dialer-proxy: loop") +
                              ssNode("missing-hop", "127.0.0.1", ssPort_, ", dialer-proxy: elsewhere");
  for (const char* name : {"direct", "named", "chained"}) {
    CoreReply r = CallCore(engine_, "core.previewDelay", request(profile, name, url_));
    ASSERT_TRUE(r.ok) << name << ": " << r.code << " " << r.message;
    EXPECT_EQ(r.data["name"].AsString(), name);
    EXPECT_EQ(r.data["revision"].AsString(), "rev-7");
    EXPECT_EQ(r.data["url"].AsString(), url_);
    // Loopback can answer in well under one unit, but a success must still report at least 1.
    EXPECT_GE(r.data["delay"].AsInt(), 1) << name;
  }
  struct row {
    std::string name, url, code, message;
    bool retryable;
  };
  // Each row breaks one thing: an empty name, an unknown name, a cycle, an absent front hop, a URL
  // scheme other than HTTP. None is retryable, as the same request would be refused again.
  const row rows[] = {
      {"", url_, "INVALID_REQUEST", "请提供需要独立测速的节点名称", false},
      {"nobody", url_, "NODE_NOT_FOUND", "该节点不在当前订阅的静态节点中", false},
      {"loop", url_, "INVALID_CONFIG", "链式节点的前置代理存在循环引用", false},
      {"missing-hop", url_, "PREVIEW_UNSUPPORTED", "前置代理不在静态节点中，请连接后测速", false},
      {"direct", "ftp://127.0.0.1/", "INVALID_SETTINGS", "测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址", false},
  };
  for (const auto& r : rows) {
    CoreReply got = CallCore(engine_, "core.previewDelay", request(profile, r.name, r.url));
    EXPECT_FALSE(got.ok) << r.name;
    EXPECT_EQ(got.code, r.code) << r.name;
    EXPECT_EQ(got.message, r.message) << r.name;
    EXPECT_EQ(got.retryable, r.retryable) << r.name;
  }
  CoreReply closed = CallCore(engine_, "core.previewDelay", request(profile, "closed", url_));
  EXPECT_EQ(closed.code, "DELAY_FAILED") << closed.message;
  // Only the beginning is compared, because the bracket goes on with the cause of the failure.
  // Unlike the refusals above this one is retryable, since a node may come back.
  EXPECT_TRUE(closed.message.starts_with("节点 closed 独立测速失败（")) << closed.message;
  EXPECT_TRUE(closed.retryable);

  // The profile's DNS has no ipv6: true, so no AAAA query went out.
  dns_->Stop();
  std::stringstream log;
  log << std::ifstream(logs_.File("dns.log")).rdbuf();
  // The A query proves that lookups were logged; without it the missing AAAA line would prove
  // nothing.
  EXPECT_NE(log.str().find("query[A] ss.test"), std::string::npos) << log.str();
  EXPECT_EQ(log.str().find("query[AAAA]"), std::string::npos) << log.str();

  // The capability is served.
  CoreReply snap = CallCore(engine_, "core.snapshot", "{}");
  ASSERT_TRUE(snap.ok);
  EXPECT_TRUE(snap.data["capabilities"]["previewDelay"].AsBool());
}

// A node that takes the connection and never answers: a stop cancels the
// preview, its socket is closed, and the answer is STALE_OPERATION.
TEST_F(PreviewCore, StopCancelsARunningPreview) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = acceptor.local_endpoint().port();
  const std::string profile = "proxies:\n" + ssNode("held", "127.0.0.1", port);
  // The call blocks until the preview ends, so it runs on its own thread while this one plays the
  // node. The long time-out keeps the stop, not the clock, as what ends it.
  auto answer = std::async(std::launch::async, [&] {
    return CallCore(engine_, "core.previewDelay", request(profile, "held", url_, 30000));
  });
  boost::asio::ip::tcp::socket held(io);
  // Returns only when the preview has connected, so the stop below falls into a running
  // measurement.
  acceptor.accept(held);
  CoreReply stopped = CallCore(engine_, "core.stop", "{}");
  EXPECT_TRUE(stopped.ok) << stopped.code << " " << stopped.message;
  CoreReply r = answer.get();
  EXPECT_EQ(r.code, "STALE_OPERATION") << r.message;
  EXPECT_EQ(r.message, "连接状态或本地偏好已改变，已丢弃独立测速结果");
  EXPECT_TRUE(r.retryable);
  // The preview's socket is gone: the node reads the end of the stream.
  char buf[4096];
  boost::system::error_code ec;
  while (!ec) held.read_some(boost::asio::buffer(buf), ec);
  // The loop above discards what the preview had sent until a read fails. End of stream means an
  // orderly close; a reset would give another error and fail here.
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
}

// A measurement that succeeds after the settings changed is still stale:
// the test site answers only once settings.set has returned. With
// unified-delay the same HEAD comes again on the same connection.
TEST_F(PreviewCore, SuccessAfterASettingsChangeIsStale) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor site(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(site.local_endpoint().port()) + "/";
  // The node is the real ss-server, so the connection accepted below comes from it on behalf of
  // the preview.
  const std::string profile = "unified-delay: true\nproxies:\n" + ssNode("n", "127.0.0.1", ssPort_);
  auto answer = std::async(std::launch::async, [&] {
    return CallCore(engine_, "core.previewDelay", request(profile, "n", url, 30000));
  });
  boost::asio::ip::tcp::socket conn(io);
  site.accept(conn);
  std::string seen;
  // Returns one request head including its blank line and leaves later bytes in seen for the next
  // call. If seen holds "HEAD / HTTP/1.1", a blank line and "HE", the end is found at 15, 19 bytes
  // are returned and "HE" stays. A read error gives an empty string, which fails the caller's
  // starts_with.
  auto readHead = [&] {
    char buf[1024];
    size_t end;
    while ((end = seen.find("\r\n\r\n")) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = conn.read_some(boost::asio::buffer(buf), ec);
      if (ec) return std::string();
      seen.append(buf, n);
    }
    std::string head = seen.substr(0, end + 4);
    seen.erase(0, end + 4);
    return head;
  };
  EXPECT_TRUE(readHead().starts_with("HEAD / HTTP/1.1\r\n"));
  // Placed between the first request and its answer, so the settings change while the measurement
  // is certainly running.
  CoreReply set = CallCore(engine_, "settings.set", R"({"patch":{"testTimeout":4000}})");
  ASSERT_TRUE(set.ok) << set.code << " " << set.message;
  // The zero Content-Length ends the reply without closing the connection, which the second HEAD
  // needs.
  const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  boost::asio::write(conn, boost::asio::buffer(reply));
  EXPECT_TRUE(readHead().starts_with("HEAD / HTTP/1.1\r\n"));
  boost::asio::write(conn, boost::asio::buffer(reply));
  CoreReply r = answer.get();
  // Both requests were answered, so the settings change is what turns this result away.
  EXPECT_EQ(r.code, "STALE_OPERATION") << r.message;
}

// Serves both as the detail of failure messages and as the text for comparing whole subtrees; a
// value that cannot be written gives "?".
std::string dump(const value::Value& v) { return value::ToJSON(v).value_or("?"); }

// The pointer leads into the report, which must outlive it. Null means that there is no steps list
// or no step with that id.
const value::Value* stepOf(const value::Value& report, std::string_view id) {
  if (!report["steps"].IsSequence()) return nullptr;
  for (const auto& s : report["steps"].AsSequence())
    if (s["id"].IsString() && s["id"].AsString() == id) return &s;
  return nullptr;
}

// Accepts the null that stepOf may return and gives an empty string for it, as for a missing or
// non-string key, so a missing step fails the comparison instead of crashing the test.
std::string text(const value::Value* v, const char* key) {
  return v && (*v)[key].IsString() ? (*v)[key].AsString() : "";
}

// The id chosen here is the handle for the job: finished() must be given the same one.
std::string diagnosisRequest(const std::string& config, const std::string& name, const std::string& id,
                             const std::string& url, int timeout = 5000) {
  return "{\"config\":" + quote(config) + ",\"name\":" + quote(name) + ",\"requestId\":" + quote(id) +
         ",\"url\":" + quote(url) + ",\"timeout\":" + std::to_string(timeout) + "}";
}

// A job's last progress: its report once it is no longer running, or the
// error it ended with.
CoreReply finished(Engine& engine, const std::string& id) {
  CoreReply last;
  // A refused progress call ends the wait as well, since a job that ended in an error reports it
  // that way. If the wait runs out, a failure is recorded and the last reply, still running, is
  // returned.
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] {
    last = CallCore(engine, "core.diagnosisProgress", "{\"requestId\":" + quote(id) + "}");
    return !last.ok || last.data["status"].AsString() != "running";
  })) << id;
  return last;
}

// core.nodeDiagnosis with a profile document while stopped: the entry
// resolved with the profile's nameserver (every answer reported under its
// upstream), the route dialed, the test site reached; a name the DNS does
// not know and a closed node end in the report, a refused route in the
// job's error.
TEST_F(PreviewCore, StandAloneDiagnosisJobs) {
  const std::string upstream = "127.0.0.1:" + std::to_string(dnsPort_);
  // Each node ends the job at another stage: named passes all of them, unknown stops at DNS,
  // closed at the dial, and loop has no usable route.
  const std::string profile = "dns: {nameserver: ['" + upstream + "']}\nproxies:\n" +
                              ssNode("named", "ss.test", ssPort_) + ssNode("unknown", "nowhere.test", ssPort_) +
                              ssNode("closed", "127.0.0.1", static_cast<uint16_t>(testing::FreeTcpPort())) +
                              ssNode("loop", "127.0.0.1", ssPort_, ", dialer-proxy: loop");
  CoreReply started = CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "named", "p-1", url_));
  ASSERT_TRUE(started.ok) << started.code << " " << started.message;
  CoreReply named = finished(engine_, "p-1");
  ASSERT_TRUE(named.ok) << named.code << " " << named.message;
  // Refers into named, which stays alive to the end of the test.
  const value::Value& r = named.data;
  EXPECT_EQ(r["status"].AsString(), "success") << dump(r);
  EXPECT_EQ(r["name"].AsString(), "named");
  const value::Value* dns = stepOf(r, "entry_dns");
  ASSERT_NE(dns, nullptr) << dump(r);
  EXPECT_EQ(text(dns, "status"), "ok") << dump(r);
  EXPECT_EQ(text(dns, "source"), "resolver") << dump(r);
  EXPECT_EQ(dump((*dns)["addresses"]), "[\"127.0.0.1\"]") << dump(r);
  EXPECT_EQ(dump((*dns)["resolution"]["upstreams"]), "{\"127.0.0.1\":[\"udp://" + upstream + "\"]}") << dump(r);
  // The answer as it came, as an event of the step.
  EXPECT_NE(dump(*dns).find("A 应答来自 udp://" + upstream), std::string::npos) << dump(r);
  EXPECT_EQ(text(stepOf(r, "entry_connect"), "status"), "ok") << dump(r);
  EXPECT_EQ(text(stepOf(r, "url_test"), "status"), "ok") << dump(r);

  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "unknown", "p-2", url_)).ok);
  CoreReply unknown = finished(engine_, "p-2");
  // The call is ok although the node is not: a fault found by the diagnosis is part of a finished
  // report, with status error.
  ASSERT_TRUE(unknown.ok) << unknown.code << " " << unknown.message;
  EXPECT_EQ(unknown.data["status"].AsString(), "error") << dump(unknown.data);
  EXPECT_EQ(unknown.data["error"].AsString(), "入口 DNS 未返回可用 IP") << dump(unknown.data);
  EXPECT_EQ(text(stepOf(unknown.data, "entry_dns"), "status"), "error") << dump(unknown.data);

  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "closed", "p-3", url_)).ok);
  CoreReply closed = finished(engine_, "p-3");
  ASSERT_TRUE(closed.ok) << closed.code << " " << closed.message;
  EXPECT_EQ(closed.data["status"].AsString(), "error") << dump(closed.data);
  // The server is given as an IP address, so the step reports it as literal and not as coming from
  // the resolver.
  EXPECT_EQ(text(stepOf(closed.data, "entry_dns"), "source"), "literal") << dump(closed.data);
  EXPECT_EQ(text(stepOf(closed.data, "entry_connect"), "status"), "error") << dump(closed.data);
  EXPECT_EQ(text(stepOf(closed.data, "entry_connect"), "message"), "本次观测到的入口拨号均失败") << dump(closed.data);
  EXPECT_NE(closed.data["error"].AsString().find("connection refused"), std::string::npos) << dump(closed.data);

  // Starting the job succeeds even for a loop; the refusal shows only in the progress reply.
  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "loop", "p-4", url_)).ok);
  CoreReply loop = finished(engine_, "p-4");
  EXPECT_EQ(loop.code, "INVALID_CONFIG") << loop.message;
  EXPECT_EQ(loop.message, "链式节点的前置代理存在循环引用");
}

// Nine stand-alone diagnoses hold a node that never answers; a tenth finds
// no slot, and a stop ends the nine with STALE_OPERATION.
TEST_F(PreviewCore, DiagnosisSlotsAndStop) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the profile then takes from local_endpoint().
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string profile = "proxies:\n" + ssNode("held", "127.0.0.1", acceptor.local_endpoint().port());
  std::vector<boost::asio::ip::tcp::socket> held;
  for (int i = 0; i < 9; ++i) {
    const std::string id = "held-" + std::to_string(i);
    CoreReply r = CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "held", id, url_, 30000));
    ASSERT_TRUE(r.ok) << r.code << " " << r.message;
    held.emplace_back(io);
    // Waiting for each connection before starting the next job makes sure that all nine are
    // dialing, and so hold their slots, before the tenth is started. The sockets stay open in the
    // vector and nothing is written to them.
    acceptor.accept(held.back());
  }
  // The start itself is accepted; the lack of a slot comes out as the job's error.
  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "held", "tenth", url_, 30000)).ok);
  CoreReply tenth = finished(engine_, "tenth");
  EXPECT_EQ(tenth.code, "PREVIEW_BUSY") << tenth.message;
  EXPECT_EQ(tenth.message, "独立诊断名额已满，请稍后重试");
  EXPECT_TRUE(tenth.retryable);
  // Delay tests take no slot.
  CoreReply delay = CallCore(engine_, "core.previewDelay", request("proxies:\n" + ssNode("n", "127.0.0.1", ssPort_), "n", url_));
  // The nine jobs are still held at this point, so success shows that a delay test does not
  // compete with them.
  EXPECT_TRUE(delay.ok) << delay.code << " " << delay.message;

  CoreReply stopped = CallCore(engine_, "core.stop", "{}");
  EXPECT_TRUE(stopped.ok) << stopped.code << " " << stopped.message;
  for (int i = 0; i < 9; ++i) {
    // A job's outcome can still be read by its id after the stop.
    CoreReply r = finished(engine_, "held-" + std::to_string(i));
    EXPECT_EQ(r.code, "STALE_OPERATION") << i << ": " << r.message;
  }
}

// A Hysteria 2 node through our own listener (in this process): the delay
// test and a diagnosis race its one candidate, whose sockets the preview's
// dialer opens towards the real entry behind the placeholder; then a
// candidate whose entry never answers.
TEST_F(PreviewCore, QUICCandidateThroughOurHysteria2) {
  // The port is picked in advance because both the listener's configuration and the profile have
  // to name it.
  const uint16_t port = testing::FreeUdpPort();
  const std::string p = std::to_string(port);
  auto l = linbound::ParseListener(value::ParseYAML("{name: hy2-in, type: hysteria2, listen: 127.0.0.1, port: " + p +
                                                    ", certificate: \"\", private-key: \"\", users: {alice: secret}}")
                                       ->AsMapping());
  ASSERT_TRUE(l) << l.error().Text();
  ASSERT_TRUE((*l)->Listen(std::make_shared<sstest::DirectTunnel>()));
  // The password is the one that the listener holds for alice.
  const std::string profile = "proxies:\n  - {name: q, type: hysteria2, server: 127.0.0.1, port: " + p +
                              ", skip-cert-verify: true, sni: hy2.test, password: secret}\n";
  CoreReply delay = CallCore(engine_, "core.previewDelay", request(profile, "q", url_));
  ASSERT_TRUE(delay.ok) << delay.code << " " << delay.message;
  EXPECT_GE(delay.data["delay"].AsInt(), 1);

  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(profile, "q", "quic-1", url_)).ok);
  CoreReply got = finished(engine_, "quic-1");
  ASSERT_TRUE(got.ok) << got.code << " " << got.message;
  const value::Value& r = got.data;
  EXPECT_EQ(r["status"].AsString(), "success") << dump(r);
  EXPECT_EQ(text(stepOf(r, "entry_dns"), "source"), "literal") << dump(r);
  const value::Value* connect = stepOf(r, "entry_connect");
  ASSERT_NE(connect, nullptr) << dump(r);
  EXPECT_EQ(text(connect, "actualAddress"), "127.0.0.1:" + p) << dump(r);
  const value::Value& rows = (*connect)["connectionAttempts"];
  // The entry is one literal address, so there is exactly one attempt to list.
  ASSERT_TRUE(rows.IsSequence() && rows.AsSequence().size() == 1) << dump(r);
  EXPECT_EQ(text(&rows.AsSequence().front(), "status"), "selected") << dump(r);
  EXPECT_EQ(text(&rows.AsSequence().front(), "network"), "udp") << dump(r);
  // The listener is closed before the second half, which uses a port of its own.
  EXPECT_TRUE((*l)->Close());

  // An entry that takes datagrams and never answers: the candidate's row
  // says so when the time-out ends it.
  boost::asio::io_context io;
  // Bound but never read: the system accepts the datagrams, so the sender gets no port-unreachable
  // error and only the time-out can end the attempt.
  boost::asio::ip::udp::socket silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string s = std::to_string(silent.local_endpoint().port());
  const std::string quiet = "proxies:\n  - {name: q, type: hysteria2, server: 127.0.0.1, port: " + s +
                            ", skip-cert-verify: true, sni: hy2.test, password: secret}\n";
  // Shorter than the default of 5000, because this job is bound to use up its whole time-out.
  ASSERT_TRUE(CallCore(engine_, "core.nodeDiagnosis", diagnosisRequest(quiet, "q", "quic-2", url_, 1500)).ok);
  CoreReply none = finished(engine_, "quic-2");
  ASSERT_TRUE(none.ok) << none.code << " " << none.message;
  EXPECT_EQ(none.data["status"].AsString(), "error") << dump(none.data);
  const value::Value* step = stepOf(none.data, "entry_connect");
  ASSERT_NE(step, nullptr) << dump(none.data);
  const value::Value& attempts = (*step)["connectionAttempts"];
  ASSERT_TRUE(attempts.IsSequence() && attempts.AsSequence().size() == 1) << dump(none.data);
  // Refers into none.data, like step and attempts, so none has to stay in scope.
  const value::Value& row = attempts.AsSequence().front();
  EXPECT_EQ(text(&row, "address"), "127.0.0.1:" + s) << dump(none.data);
  EXPECT_EQ(text(&row, "status"), "failed") << dump(none.data);
  EXPECT_EQ(text(&row, "error"), "未收到入口数据报（超时）") << dump(none.data);
  // Only the presence of an integer wait is checked, as its size depends on timing.
  EXPECT_TRUE(row["waitUs"].IsInt()) << dump(none.data);
}

}  // namespace
}  // namespace zarvo::coreadapter::previewtest
