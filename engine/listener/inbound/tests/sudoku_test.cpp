// The sudoku entry through the listener parser: the key check, the merged
// mask settings, one server per address (ports of one IP, or addresses in
// the listen text), and a failed address closing the others.
#include "engine/listener/inbound/sudoku.h"

#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"

namespace zarvo::linbound {
namespace {

Result<std::shared_ptr<Sudoku>> ParseSudoku(const std::string& extra) {
  auto v = value::ParseYAML("name: su\ntype: sudoku\n" + extra);
  EXPECT_TRUE(v) << extra;
  auto l = ParseListener(v->AsMapping());
  if (!l) return Fail(l.error());
  return std::dynamic_pointer_cast<Sudoku>(*l);
}

TEST(SudokuEntry, KeyAndMergedMaskSettings) {
  auto empty = ParseSudoku("key: \"\"\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "sudoku inbound requires key");
  auto missing = ParseSudoku("port: 2000\n");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("unset fields: key"), std::string::npos) << missing.error().Text();

  struct Case {
    std::string yaml;
    bool disable;
    std::string mode, root;
  };
  const Case cases[] = {
      {"path-root: \"  aa  \"\n", false, "", "aa"},
      {"path-root: aa\nhttpmask: {path-root: \"   \"}\n", false, "", "aa"},
      {"path-root: aa\nhttpmask: {path-root: \" bb \"}\n", false, "", "bb"},
      {"disable-http-mask: true\nhttpmask: {mode: stream}\n", false, "stream", ""},
      {"disable-http-mask: true\nhttp-mask-mode: \" Poll\"\n", true, " Poll", ""},
      {"http-mask-mode: ws\nhttpmask: {mode: \"\", disable: true}\n", true, "ws", ""},
  };
  for (const auto& c : cases) {
    auto s = ParseSudoku("key: k\n" + c.yaml);
    ASSERT_TRUE(s) << c.yaml << s.error().Text();
    const auto& r = (*s)->Server();
    EXPECT_EQ(r.DisableHTTPMask, c.disable) << c.yaml;
    EXPECT_EQ(r.HTTPMaskMode, c.mode) << c.yaml;
    EXPECT_EQ(r.PathRoot, c.root) << c.yaml;
  }
  auto s = ParseSudoku("key: k\nfallback: \" 127.0.0.1:80 \"\npadding-min: 0\n");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Server().Fallback, "127.0.0.1:80");
  EXPECT_EQ((*s)->Server().PaddingMin, 0);
  EXPECT_FALSE((*s)->Server().PaddingMax);
  EXPECT_FALSE((*s)->Server().EnablePureDownlink);
  EXPECT_EQ((*s)->Server().Listen, "0.0.0.0:0");
}

// Relays nothing: the listeners here are only opened and closed.
class NoTunnel final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    c->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr, constant::MetadataPtr) override {}
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

TEST(SudokuEntry, OneServerPerAddressAndNoneLeftOnFailure) {
  const uint16_t a = zarvo::testing::FreeTcpPort(), b = zarvo::testing::FreeTcpPort();
  const std::string both = "127.0.0.1:" + std::to_string(a) + ",127.0.0.1:" + std::to_string(b);
  auto tunnel = std::make_shared<NoTunnel>();
  // Two ports of one IP, or the addresses in the listen text itself: two
  // servers either way, and one listening line naming both.
  for (const std::string& entry : {"listen: 127.0.0.1\nport: " + std::to_string(a) + "," + std::to_string(b),
                                   "listen: \"" + both + "\""}) {
    SCOPED_TRACE(entry);
    zarvo::testing::LogCapture logs;
    auto two = ParseSudoku("key: k\n" + entry + "\n");
    ASSERT_TRUE(two) << two.error().Text();
    EXPECT_EQ((*two)->RawAddress(), both);
    ASSERT_TRUE((*two)->Listen(tunnel));
    EXPECT_EQ((*two)->Address(), both);
    EXPECT_EQ(logs.Count("Sudoku[su] inbound listening at: " + both), 1u);
    EXPECT_TRUE((*two)->Close());
  }
  auto bad = ParseSudoku("key: k\nlisten: \"127.0.0.1:" + std::to_string(a) + ",localhost:1\"\n");
  EXPECT_FALSE(bad);

  auto two = ParseSudoku("key: k\nlisten: \"" + both + "\"\n");
  ASSERT_TRUE(two) << two.error().Text();
  ASSERT_TRUE((*two)->Listen(tunnel));

  // Port a is taken now: the entry naming it and a free port fails for a,
  // and the free port is not left listening.
  const uint16_t c = zarvo::testing::FreeTcpPort();
  auto clash =
      ParseSudoku("key: k\nlisten: 127.0.0.1\nport: " + std::to_string(c) + "," + std::to_string(a) + "\n");
  ASSERT_TRUE(clash);
  auto r = (*clash)->Listen(tunnel);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find(std::to_string(a)), std::string::npos) << r.error().Text();
  EXPECT_EQ(r.error().Text().find(std::to_string(c)), std::string::npos) << r.error().Text();
  EXPECT_FALSE(zarvo::testing::WaitForTcpPort(c, std::chrono::milliseconds(200)));
  EXPECT_TRUE((*two)->Close());
}

}  // namespace
}  // namespace zarvo::linbound
