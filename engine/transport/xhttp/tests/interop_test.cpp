// Our XHTTP client's HTTP/3 requests served by ngtcp2's gtlsserver: the
// download GET of packet-up and stream-up (session in the query, so the
// path names a file; the sequence numbers in the query too) gets the file, read through the XHTTP connection.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/transport/xhttp/tests/support.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::xhttp {
namespace {

using testutil::Bytes;
using zarvo::testing::Await;

bool UdpBound(uint16_t port) {
  std::ifstream f("/proc/net/udp");
  const auto key = fmt::format("0100007F:{:04X}", port);
  std::string line;
  while (std::getline(f, line))
    if (line.find(key) != std::string::npos) return true;
  return false;
}

Task<Result<Bytes>> DownloadThrough(std::shared_ptr<Client> client, size_t n) {
  auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  if (!c) co_return Fail(c.error());
  Bytes got(n);
  auto r = co_await net::ReadFull(*c, got);
  (*c)->Close();
  if (!r) co_return Fail(r.error());
  co_return got;
}

TEST(XHTTPInterop, DownloadFromGtlsserver) {
  ZARVO_REQUIRE_PROGRAM("gtlsserver");
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                         "-subj /CN=xhttp.test -keyout " +
                         dir.path() + "/key.pem -out " + dir.path() + "/cert.pem 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::system(("mkdir -p " + dir.path() + "/htdocs").c_str()), 0);
  Bytes file(150000);
  std::mt19937 rng(5);
  for (auto& b : file) b = static_cast<uint8_t>(rng());
  std::ofstream(dir.path() + "/htdocs/down", std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  const uint16_t port = zarvo::testing::FreeUdpPort();
  auto p = zarvo::testing::Peer::Start({"gtlsserver", "-q", "-d", dir.File("htdocs"), "127.0.0.1",
                                        std::to_string(port), dir.File("key.pem"), dir.File("cert.pem")},
                                       dir.File("server.log"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return UdpBound(port) || !p->Running(); }));
  for (std::string mode : {"packet-up", "stream-up"}) {
    SCOPED_TRACE(mode);
    auto cfg = std::make_shared<Config>();
    cfg->Path = "/down";
    cfg->Mode = mode;
    cfg->Host = "xhttp.test";
    cfg->SessionPlacement = "query";
    cfg->SeqPlacement = "query";
    auto client = Client::New(cfg, testutil::MakerFor(port, "h3"), nullptr, false);
    ASSERT_TRUE(client) << client.error().Text();
    auto got = Await(DownloadThrough(*client, file.size()));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == file);
    EXPECT_FALSE((*client)->Close());
  }
}

}  // namespace
}  // namespace zarvo::xhttp
