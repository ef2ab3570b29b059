#include "engine/transport/sudoku/obfs/sudoku/table.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "engine/common/text/strconv.h"
#include "engine/transport/sudoku/obfs/sudoku/cooked.h"
#include "lib/crypto/kdf.h"

namespace zarvo::sudokuobfs {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> NormalizeModeToken(std::string_view t) {
  std::string v = Lower(TrimSpace(t));
  if (v == "ascii" || v == "prefer_ascii") return "ascii";
  if (v.empty() || v == "entropy" || v == "prefer_entropy") return "entropy";
  return std::nullopt;
}

void FillHintIdx(ByteLayout& l, uint8_t no_hint) {
  l.hint_idx.fill(0x80);
  (void)no_hint;
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) l.hint_idx[l.encode_hint[d][c]] = static_cast<uint8_t>(4 * c + d);
}

std::shared_ptr<const ByteLayout> NewASCIILayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "ascii";
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) {
      int v = 0x40 + 16 * d + c;
      l->encode_hint[d][c] = static_cast<uint8_t>(v == 0x7F ? 0x0A : v);
    }
  for (int g = 0; g < 64; ++g) l->encode_group[g] = static_cast<uint8_t>(0x40 + g == 0x7F ? 0x0A : 0x40 + g);
  for (int b = 0x20; b <= 0x3F; ++b) l->padding_pool.push_back(static_cast<uint8_t>(b));
  l->pad_marker = 0x3F;
  l->hint_mask = 0x40;
  l->hint_value = 0x40;
  FillHintIdx(*l, 0x40);
  l->hint_idx[0x7F] = 0x40;
  for (int b = 0xC0; b <= 0xFF; ++b) l->hint_idx[b] = 0x40;
  l->decode_group.fill(0xFF);
  for (int b = 0; b < 256; ++b)
    if (b & 0x40) l->decode_group[b] = static_cast<uint8_t>(b & 0x3F);
  l->decode_group[0x0A] = 0x3F;
  return l;
}

std::shared_ptr<const ByteLayout> NewEntropyLayout() {
  auto l = std::make_shared<ByteLayout>();
  l->name = "entropy";
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) l->encode_hint[d][c] = static_cast<uint8_t>(32 * d + c);
  for (int g = 0; g < 64; ++g) l->encode_group[g] = static_cast<uint8_t>((g & 0x0F) + 2 * (g & 0x30));
  for (int i = 0; i < 8; ++i) {
    l->padding_pool.push_back(static_cast<uint8_t>(0x80 + i));
    l->padding_pool.push_back(static_cast<uint8_t>(0x10 + i));
  }
  l->pad_marker = 0x80;
  l->hint_mask = 0x90;
  l->hint_value = 0x00;
  FillHintIdx(*l, 0x80);
  l->decode_group.fill(0xFF);
  for (int b = 0; b < 256; ++b)
    if ((b & 0x90) == 0) l->decode_group[b] = static_cast<uint8_t>(16 * (b >> 5) + (b & 0x0F));
  return l;
}

Result<std::shared_ptr<const ByteLayout>> NewCustomLayout(std::string_view pattern) {
  std::string norm;
  for (char c : TrimSpace(pattern))
    if (c != ' ') norm.push_back(c);
  norm = Lower(norm);
  if (norm.size() != 8) return Fail(Errorf("custom table must have 8 symbols, got {}", norm.size()));
  uint8_t x = 0;
  std::vector<uint8_t> p, v;
  for (size_t i = 0; i < 8; ++i) {
    uint8_t bit = static_cast<uint8_t>(1u << (7 - i));
    switch (norm[i]) {
      case 'x':
        x |= bit;
        break;
      case 'p':
        p.push_back(bit);
        break;
      case 'v':
        v.push_back(bit);
        break;
      default:
        return Fail(Errorf("invalid char {} in custom table",
                           text::QuoteRune(static_cast<char32_t>(static_cast<uint8_t>(norm[i])))));
    }
  }
  if (std::popcount(x) != 2 || p.size() != 2 || v.size() != 4)
    return Fail(Error("custom table must contain exactly 2 x, 2 p, 4 v"));
  auto l = std::make_shared<ByteLayout>();
  l->name = "custom(" + norm + ")";
  auto enc = [&](int d, int c) {
    uint8_t b = x;
    if (d & 2) b |= p[0];
    if (d & 1) b |= p[1];
    for (int k = 3; k >= 0; --k)
      if (c & (1 << k)) b |= v[3 - k];
    return b;
  };
  for (int d = 0; d < 4; ++d)
    for (int c = 0; c < 16; ++c) l->encode_hint[d][c] = enc(d, c);
  for (int g = 0; g < 64; ++g) l->encode_group[g] = enc(g / 16, g % 16);
  l->decode_group.fill(0xFF);
  for (int g = 0; g < 64; ++g) l->decode_group[l->encode_group[g]] = static_cast<uint8_t>(g);
  FillHintIdx(*l, 0x80);
  for (int b = 0; b < 256; ++b) {
    int xs = std::popcount(static_cast<unsigned>(b & x));
    if (xs == 1 && std::popcount(static_cast<unsigned>(b)) >= 5)
      l->padding_pool.push_back(static_cast<uint8_t>(b));
  }
  l->pad_marker = l->padding_pool.front();
  l->hint_mask = x;
  l->hint_value = x;
  return std::shared_ptr<const ByteLayout>(std::move(l));
}

int32_t SeedStep(int32_t x) {
  constexpr int32_t kA = 48271, kQ = 44488, kR = 3399;
  int32_t hi = x / kQ, lo = x % kQ;
  x = kA * lo - kR * hi;
  if (x < 0) x += 2147483647;
  return x;
}

const std::vector<std::array<uint8_t, 4>>& Combinations() {
  static const auto combos = [] {
    std::vector<std::array<uint8_t, 4>> out;
    for (uint8_t a = 0; a < 16; ++a)
      for (uint8_t b = a + 1; b < 16; ++b)
        for (uint8_t c = b + 1; c < 16; ++c)
          for (uint8_t d = c + 1; d < 16; ++d) out.push_back({a, b, c, d});
    return out;
  }();
  return combos;
}

bool GridFits(const Grid& g, int cell, uint8_t d) {
  int r = cell / 4, c = cell % 4;
  for (int i = 0; i < cell; ++i) {
    int ri = i / 4, ci = i % 4;
    if (g[i] != d) continue;
    if (ri == r || ci == c || (ri / 2 == r / 2 && ci / 2 == c / 2)) return false;
  }
  return true;
}

void FillGrids(Grid& g, int cell, std::vector<Grid>& out) {
  if (cell == 16) {
    out.push_back(g);
    return;
  }
  for (uint8_t d = 1; d <= 4; ++d) {
    if (!GridFits(g, cell, d)) continue;
    g[cell] = d;
    FillGrids(g, cell + 1, out);
  }
  g[cell] = 0;
}

}  // namespace

struct TableBuilder {
  static Result<std::unique_ptr<Table>> Single(std::string_view key, std::string_view mode,
                                               std::string_view pattern) {
    auto layout = ResolveLayout(mode, pattern);
    if (!layout) return Fail(layout.error());
    auto t = std::make_unique<Table>();
    t->layout_ = *layout;
    t->IsASCII = (*layout)->name == "ascii";
    t->PaddingPool = (*layout)->padding_pool;

    std::vector<Grid> grids = GenerateAllGrids();
    auto digest =
        crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    uint64_t seed = 0;
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
    KeySchedule ks(static_cast<int64_t>(seed));
    ks.Shuffle(grids);

    for (size_t i = 0; i < grids.size(); ++i)
      for (int c = 0; c < 16; ++c)
        t->hint_sets_[4 * c + (grids[i][c] - 1)][i / 64] |= uint64_t{1} << (i % 64);

    const auto& enc = (*layout)->encode_hint;
    for (int b = 0; b < 256; ++b) {
      const Grid& g = grids[b];
      auto& list = t->EncodeTable[b];
      for (const auto& cb : Combinations()) {
        uint8_t codes[4];
        for (int k = 0; k < 4; ++k) codes[k] = static_cast<uint8_t>(4 * cb[k] + (g[cb[k]] - 1));
        if (!t->DecodeHints(codes)) continue;
        list.push_back({enc[g[cb[0]] - 1][cb[0]], enc[g[cb[1]] - 1][cb[1]], enc[g[cb[2]] - 1][cb[2]],
                        enc[g[cb[3]] - 1][cb[3]]});
      }
    }
    return t;
  }

  static void Link(Table& t, const Table* opposite, const std::shared_ptr<const void>& owner, uint32_t hint) {
    t.opposite_ = opposite;
    t.owner_ = owner;
    t.hint_ = hint;
  }
};

TablePtr Table::Opposite() const {
  auto owner = owner_.lock();
  if (!owner) return nullptr;
  return TablePtr(owner, opposite_);
}

Result<std::pair<std::string, std::string>> ParseASCIIMode(std::string_view text) {
  std::string v = Lower(TrimSpace(text));
  if (v == "ascii" || v == "prefer_ascii") return std::pair<std::string, std::string>{"ascii", "ascii"};
  if (v.empty() || v == "entropy" || v == "prefer_entropy")
    return std::pair<std::string, std::string>{"entropy", "entropy"};
  auto bad = [&] { return Fail(Errorf("invalid ascii mode: {}", text)); };
  if (!v.starts_with("up_")) return bad();
  std::string_view rest(v);
  rest.remove_prefix(3);
  auto at = rest.find("_down_");
  if (at == std::string_view::npos) return bad();
  auto up = NormalizeModeToken(rest.substr(0, at));
  auto down = NormalizeModeToken(rest.substr(at + 6));
  if (!up || !down) return bad();
  return std::pair<std::string, std::string>{*up, *down};
}

namespace {
std::string ModeText(const std::string& up, const std::string& down) {
  if (up == "ascii" && down == "ascii") return "prefer_ascii";
  if (up == "entropy" && down == "entropy") return "prefer_entropy";
  return "up_" + up + "_down_" + down;
}
}  // namespace

Result<std::string> NormalizeASCIIMode(std::string_view text) {
  auto m = ParseASCIIMode(text);
  if (!m) return Fail(m.error());
  return ModeText(m->first, m->second);
}

Result<std::shared_ptr<const ByteLayout>> ResolveLayout(std::string_view mode, std::string_view pattern) {
  std::string m = Lower(mode);
  if (m == "ascii" || m == "prefer_ascii") {
    static const auto ascii = NewASCIILayout();
    return ascii;
  }
  if (m == "entropy" || m == "prefer_entropy" || m.empty()) {
    if (!TrimSpace(pattern).empty()) return NewCustomLayout(pattern);
    static const auto entropy = NewEntropyLayout();
    return entropy;
  }
  return Fail(Errorf("invalid ascii mode: {}", mode));
}

const std::vector<Grid>& GenerateAllGrids() {
  static const auto grids = [] {
    std::vector<Grid> out;
    Grid g{};
    FillGrids(g, 0, out);
    return out;
  }();
  return grids;
}

uint32_t TableHintFingerprint(std::string_view key, std::string_view mode, std::string_view up_pattern,
                              std::string_view down_pattern) {
  std::string msg = "sudoku-table-hint";
  for (auto part :
       {std::string(key), std::string(mode), Lower(TrimSpace(up_pattern)), Lower(TrimSpace(down_pattern))}) {
    msg.push_back('\0');
    msg += part;
  }
  auto d = crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>(msg.data()), msg.size()});
  return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}

Result<TablePtr> NewTableWithCustom(std::string_view key, std::string_view table_type,
                                    std::string_view custom_pattern) {
  auto modes = ParseASCIIMode(table_type);
  if (!modes) return Fail(modes.error());
  const auto& [up, down] = *modes;
  std::string up_pattern = up == "entropy" ? std::string(custom_pattern) : std::string();
  std::string down_pattern = down == "entropy" ? std::string(custom_pattern) : std::string();
  uint32_t hint = TableHintFingerprint(key, ModeText(up, down), up_pattern, down_pattern);

  auto upt = TableBuilder::Single(key, up == "ascii" ? "prefer_ascii" : "prefer_entropy", up_pattern);
  if (!upt) return Fail(upt.error());
  struct Pair {
    std::unique_ptr<Table> up, down;
  };
  auto pair = std::make_shared<Pair>();
  pair->up = std::move(*upt);
  if (up != down) {
    auto dt = TableBuilder::Single(key, down == "ascii" ? "prefer_ascii" : "prefer_entropy", down_pattern);
    if (!dt) return Fail(dt.error());
    pair->down = std::move(*dt);
  }
  std::shared_ptr<const void> owner = pair;
  if (pair->down) {
    TableBuilder::Link(*pair->up, pair->down.get(), owner, hint);
    TableBuilder::Link(*pair->down, pair->up.get(), owner, hint);
  } else {
    TableBuilder::Link(*pair->up, pair->up.get(), owner, hint);
  }
  return TablePtr(pair, pair->up.get());
}

KeySchedule::KeySchedule(int64_t seed) {
  constexpr int64_t kInt32Max = 2147483647;
  seed = seed % kInt32Max;
  if (seed < 0) seed += kInt32Max;
  if (seed == 0) seed = 89482311;
  int32_t x = static_cast<int32_t>(seed);
  for (int i = -20; i < 607; ++i) {
    x = SeedStep(x);
    if (i >= 0) {
      uint64_t u = static_cast<uint64_t>(int64_t{x}) << 40;
      x = SeedStep(x);
      u ^= static_cast<uint64_t>(int64_t{x}) << 20;
      x = SeedStep(x);
      u ^= static_cast<uint64_t>(int64_t{x});
      u ^= static_cast<uint64_t>(kCooked[i]);
      vec_[i] = static_cast<int64_t>(u);
    }
  }
}

uint64_t KeySchedule::Uint64() {
  if (--tap_ < 0) tap_ += 607;
  if (--feed_ < 0) feed_ += 607;
  uint64_t v = static_cast<uint64_t>(vec_[feed_]) + static_cast<uint64_t>(vec_[tap_]);
  vec_[feed_] = static_cast<int64_t>(v);
  return v;
}

uint32_t KeySchedule::Bounded(uint32_t n) {
  uint32_t v = Uint32();
  uint64_t prod = uint64_t{v} * n;
  uint32_t low = static_cast<uint32_t>(prod);
  if (low < n) {
    uint32_t thresh = (0u - n) % n;
    while (low < thresh) {
      v = Uint32();
      prod = uint64_t{v} * n;
      low = static_cast<uint32_t>(prod);
    }
  }
  return static_cast<uint32_t>(prod >> 32);
}

}  // namespace zarvo::sudokuobfs
