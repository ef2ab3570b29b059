#include <gtest/gtest.h>

#include "engine/transport/sudoku/config.h"

namespace zarvo::sudoku {
namespace {

TablePtr OneTable() {
  static const TablePtr t = *sudokuobfs::NewTableWithCustom("k", "", "");
  return t;
}

ProtocolConfig ValidConfig() {
  ProtocolConfig c;
  c.Table = OneTable();
  c.Key = "secret";
  c.AEADMethod = "chacha20-poly1305";
  return c;
}

TEST(SudokuConfig, ValidateInOrder) {
  struct Case {
    std::function<void(ProtocolConfig&)> change;
    const char* err;
  } cases[] = {
      {[](ProtocolConfig&) {}, nullptr},
      {[](ProtocolConfig& c) {
         c.Table = nullptr;
         c.Key = "";
       },
       "table cannot be nil (or provide tables)"},
      {[](ProtocolConfig& c) {
         c.Tables = {OneTable(), nullptr};
       },
       "tables[1] cannot be nil"},
      {[](ProtocolConfig& c) { c.Key = ""; }, "key cannot be empty"},
      {[](ProtocolConfig& c) { c.Key = "   "; }, nullptr},
      {[](ProtocolConfig& c) { c.AEADMethod = "AES-128-GCM"; },
       "invalid aead-method: AES-128-GCM, must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.AEADMethod = ""; },
       "invalid aead-method: , must be one of: aes-128-gcm, chacha20-poly1305, none"},
      {[](ProtocolConfig& c) { c.PaddingMin = 101; }, "padding-min must be between 0 and 100, got 101"},
      {[](ProtocolConfig& c) {
         c.PaddingMin = -1;
         c.PaddingMax = -5;
       },
       "padding-min must be between 0 and 100, got -1"},
      {[](ProtocolConfig& c) { c.PaddingMax = 101; }, "padding-max must be between 0 and 100, got 101"},
      {[](ProtocolConfig& c) {
         c.PaddingMin = 30;
         c.PaddingMax = 20;
       },
       "padding-max (20) must be >= padding-min (30)"},
      {[](ProtocolConfig& c) { c.HandshakeTimeoutSeconds = -1; }, "handshake-timeout must be >= 0, got -1"},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = " WS "; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskMode = "h3"; },
       "invalid http-mask-mode: h3, must be one of: legacy, stream, poll, auto, ws"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = " /api/ "; }, nullptr},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "/"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "a/b"; },
       "invalid http-mask-path-root: must be a single path segment"},
      {[](ProtocolConfig& c) { c.HTTPMaskPathRoot = "x.y"; },
       "invalid http-mask-path-root: contains invalid character '.'"},
      {[](ProtocolConfig& c) { c.Multiplex = "AUTO "; }, nullptr},
      {[](ProtocolConfig& c) { c.Multiplex = "yes"; },
       "invalid multiplex: \"yes\", must be one of: off, auto, on"},
      {[](ProtocolConfig& c) { c.HTTPMaskMultiplex = "Maybe"; },
       "invalid http-mask-multiplex: \"Maybe\", must be one of: off, auto, on"},
  };
  for (const auto& c : cases) {
    auto cfg = ValidConfig();
    c.change(cfg);
    auto r = cfg.Validate();
    if (c.err) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      EXPECT_TRUE(r) << r.error().Text();
    }
  }
  auto cfg = ValidConfig();
  EXPECT_EQ(cfg.ValidateClient().error().Text(), "server address cannot be empty");
  cfg.ServerAddress = "h:1";
  EXPECT_EQ(cfg.ValidateClient().error().Text(), "target address cannot be empty");
}

TEST(SudokuConfig, ModesAndTableTypes) {
  ProtocolConfig c;
  EXPECT_EQ(c.MultiplexMode(), "off");
  c.Multiplex = "AUTO ";
  EXPECT_EQ(c.MultiplexMode(), "auto");
  c.HTTPMaskMultiplex = "   ";
  EXPECT_EQ(c.MultiplexMode(), "auto");
  c.HTTPMaskMultiplex = "bogus";
  EXPECT_EQ(c.MultiplexMode(), "off");
  c.HTTPMaskMultiplex = "on";
  EXPECT_EQ(c.MultiplexMode(), "on");
  EXPECT_EQ(NormalizeTableType("ASCII").value(), "prefer_ascii");
  EXPECT_EQ(NormalizeTableType("up_entropy_down_ascii").value(), "up_entropy_down_ascii");
  EXPECT_EQ(
      NormalizeTableType("nope").error().Text(),
      "table-type must be prefer_ascii, prefer_entropy, up_ascii_down_entropy, or up_entropy_down_ascii");
}

TEST(SudokuConfig, TableSets) {
  auto client = NewTablesWithCustomPatterns("seed", "", "xpxvvpvv", {});
  ASSERT_TRUE(client);
  ASSERT_EQ(client->size(), 1u);
  EXPECT_EQ((*client)[0]->Layout().name, "custom(xpxvvpvv)");
  // The server also takes clients of the plain entropy table.
  auto server = NewServerTablesWithCustomPatterns("seed", "", "xpxvvpvv", {});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->size(), 2u);
  EXPECT_EQ((*server)[0]->Layout().name, "entropy");
  EXPECT_EQ((*server)[1]->Hint(), (*client)[0]->Hint());
  auto ascii = NewServerTablesWithCustomPatterns("seed", "prefer_ascii", "", {"xpxvvpvv"});
  ASSERT_TRUE(ascii);
  EXPECT_EQ(ascii->size(), 1u);
  auto list = NewTablesWithCustomPatterns("seed", "", "ignored", {"xxppvvvv", " vvvvppxx "});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  auto bad = NewTablesWithCustomPatterns("seed", "", "", {"xxppvvvv", "xxx"});
  EXPECT_EQ(bad.error().Text(), "custom table must have 8 symbols, got 3");
  EXPECT_EQ(NewTablesWithCustomPatterns("seed", "wat", "", {}).error().Text(), "invalid ascii mode: wat");
}

std::string Hex(const std::vector<uint8_t>& v) {
  std::string s;
  for (uint8_t b : v) s += fmt::format("{:02x}", b);
  return s;
}

TEST(SudokuConfig, AddressForm) {
  struct Case {
    const char* in;
    const char* hex;  // nullptr: error
    const char* err;
  } cases[] = {
      {"1.2.3.4:53",
       "0101020304"
       "0035",
       nullptr},
      {"[::ffff:1.2.3.4]:80",
       "0101020304"
       "0050",
       nullptr},
      {"[fe80::1%eth0]:443",
       "04fe800000000000000000000000000001"
       "01bb",
       nullptr},
      {"example.com:0",
       "030b6578616d706c652e636f6d"
       "0000",
       nullptr},
      {":8080",
       "0300"
       "1f90",
       nullptr},
      {"host:65536", nullptr, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"nohost", nullptr, "address nohost: missing port in address"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    auto r = AppendAddress(out, c.in);
    if (c.hex) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(Hex(out), c.hex) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  std::vector<uint8_t> out;
  EXPECT_TRUE(AppendAddress(out, std::string(255, 'a') + ":1"));
  EXPECT_EQ(out.size(), 259u);
  EXPECT_EQ(AppendAddress(out, std::string(256, 'a') + ":1").error().Text(), "domain too long");

  struct Dec {
    std::vector<uint8_t> in;
    const char* out;
  } decs[] = {
      {{1, 1, 2, 3, 4, 0, 53, 9, 9}, "1.2.3.4:53"},
      {{3, 0, 0x1F, 0x90}, ":8080"},
      {{3, 3, 'a', 'b', 'c', 0, 80}, "abc:80"},
      {{4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}, "[2001:db8::1]:443"},
      {{4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 9, 8, 7, 6, 0, 1}, "9.8.7.6:1"},
      {{3}, "invalid address: type 3, 1 bytes"},
      {{3, 5, 'a', 'b'}, "invalid address: type 3, 4 bytes"},
      {{1, 1, 2, 3, 4, 0}, "invalid address: type 1, 6 bytes"},
      {{7, 1, 2, 3, 4, 5, 6, 7}, "invalid address: type 7, 8 bytes"},
      {{}, "EOF"},
  };
  for (const auto& d : decs) {
    auto r = DecodeAddress(d.in);
    EXPECT_EQ(r ? *r : r.error().Text(), d.out);
  }
}

}  // namespace
}  // namespace zarvo::sudoku
