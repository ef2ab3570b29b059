#include <gtest/gtest.h>

#include <set>

#include "engine/transport/sudoku/obfs/sudoku/cooked.h"
#include "engine/transport/sudoku/obfs/sudoku/table.h"

namespace zarvo::sudokuobfs {
namespace {

TEST(SudokuTable, CookedTableEnds) {
  EXPECT_EQ(kCooked[0], -4181792142133755926);
  EXPECT_EQ(kCooked[1], -4576982950128230565);
  EXPECT_EQ(kCooked[2], 1395769623340756751);
  EXPECT_EQ(kCooked[3], 5333664234075297259);
  EXPECT_EQ(kCooked[604], 8382142935188824023);
  EXPECT_EQ(kCooked[605], 9103922860780351547);
  EXPECT_EQ(kCooked[606], 4152330101494654406);
}

TEST(SudokuTable, KeyScheduleMatchesPublishedGenerator) {
  // The widely published first outputs of that generator seeded with 1.
  KeySchedule ks(1);
  EXPECT_EQ(ks.Uint64() & 0x7FFFFFFFFFFFFFFFULL, 5577006791947779410ULL);
  EXPECT_EQ(ks.Uint64() & 0x7FFFFFFFFFFFFFFFULL, 8674665223082153551ULL);
}

TEST(SudokuTable, GridsInLexicographicOrder) {
  const auto& g = GenerateAllGrids();
  ASSERT_EQ(g.size(), 288u);
  Grid first{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1};
  Grid last{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4};
  EXPECT_EQ(g.front(), first);
  EXPECT_EQ(g.back(), last);
  EXPECT_TRUE(std::is_sorted(g.begin(), g.end()));
  EXPECT_EQ(std::set<Grid>(g.begin(), g.end()).size(), 288u);
}

// Every group of every byte decodes to that byte in all 24 orders, and lists
// hold 12 or 128 groups.
TEST(SudokuTable, EveryGroupDecodesToItsByte) {
  for (const char* type : {"prefer_entropy", "prefer_ascii"}) {
    auto t = NewTableWithCustom("k3y", type, "");
    ASSERT_TRUE(t) << t.error().Text();
    const auto& l = (*t)->Layout();
    int sizes12 = 0;
    for (int b = 0; b < 256; ++b) {
      const auto& list = (*t)->EncodeTable[b];
      ASSERT_TRUE(list.size() == 12 || list.size() == 128) << list.size();
      sizes12 += list.size() == 12;
      for (const auto& grp : list) {
        std::array<uint8_t, 4> codes{};
        for (int k = 0; k < 4; ++k) codes[k] = l.hint_idx[grp[k]];
        std::sort(codes.begin(), codes.end());
        do {
          auto v = (*t)->DecodeHints(codes.data());
          ASSERT_TRUE(v.has_value());
          ASSERT_EQ(*v, b);
        } while (std::next_permutation(codes.begin(), codes.end()));
      }
    }
    // 96 of the 288 grids have 12 sets; some of them stand for nothing.
    EXPECT_LE(sizes12, 96);
  }
}

TEST(SudokuTable, DecodeRejectsAmbiguousAndUnusedGrids) {
  auto t = NewTableWithCustom("key", "prefer_entropy", "");
  ASSERT_TRUE(t);
  // Two cells fit many grids: the same code repeated is ambiguous.
  uint8_t same[4] = {0, 0, 0, 0};
  EXPECT_FALSE((*t)->DecodeHints(same));
  // A code of 0x40 (ascii's no-hint mark) matches no grid.
  uint8_t mark[4] = {0x40, 1, 6, 11};
  EXPECT_FALSE((*t)->DecodeHints(mark));
  // Clues that single out one of the 288 grids decode for the 256 byte
  // grids (each value once) and fail for the 32 spare ones.
  const auto& grids = GenerateAllGrids();
  std::set<int> values;
  int spare = 0;
  for (const auto& g : grids) {
    for (int a = 0; a < 16; ++a)
      for (int b = a + 1; b < 16; ++b)
        for (int c = b + 1; c < 16; ++c)
          for (int d = c + 1; d < 16; ++d) {
            int fits = 0;
            for (const auto& o : grids) fits += o[a] == g[a] && o[b] == g[b] && o[c] == g[c] && o[d] == g[d];
            if (fits != 1) continue;
            uint8_t codes[4] = {
                static_cast<uint8_t>(4 * a + g[a] - 1), static_cast<uint8_t>(4 * b + g[b] - 1),
                static_cast<uint8_t>(4 * c + g[c] - 1), static_cast<uint8_t>(4 * d + g[d] - 1)};
            auto v = (*t)->DecodeHints(codes);
            if (v) {
              values.insert(*v);
            } else {
              ++spare;
            }
            goto next_grid;
          }
  next_grid:;
  }
  EXPECT_EQ(values.size(), 256u);
  EXPECT_EQ(spare, 32);
}

TEST(SudokuTable, ModeParsing) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {
      {"", "prefer_entropy"},
      {" Entropy ", "prefer_entropy"},
      {"PREFER_ENTROPY", "prefer_entropy"},
      {"ascii", "prefer_ascii"},
      {"prefer_ascii", "prefer_ascii"},
      {"up_entropy_down_entropy", "prefer_entropy"},
      {"up_ascii_down_entropy", "up_ascii_down_entropy"},
      {"up_prefer_entropy_down_ascii", "up_entropy_down_ascii"},
      {"up_ascii", nullptr},
      {"up_ascii_down_foo", nullptr},
      {"bogus", nullptr},
  };
  for (const auto& c : cases) {
    auto r = NormalizeASCIIMode(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), std::string("invalid ascii mode: ") + c.in);
    }
  }
}

TEST(SudokuTable, PairsShareHintAndLinkOpposites) {
  auto a = NewTableWithCustom("key", "", "");
  auto b = NewTableWithCustom("key", " ENTROPY", "");
  auto c = NewTableWithCustom("key", "up_entropy_down_entropy", "");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ((*a)->OppositeRaw(), a->get());
  EXPECT_EQ((*a)->Hint(), (*b)->Hint());
  EXPECT_EQ((*a)->Hint(), (*c)->Hint());
  auto m = NewTableWithCustom("key", "up_ascii_down_entropy", "xpxvvpvv");
  ASSERT_TRUE(m);
  auto down = (*m)->Opposite();
  ASSERT_NE(down.get(), m->get());
  EXPECT_EQ(down->OppositeRaw(), m->get());
  EXPECT_EQ(down->Hint(), (*m)->Hint());
  EXPECT_TRUE((*m)->IsASCII);
  EXPECT_EQ(down->Layout().name, "custom(xpxvvpvv)");
  // The pattern is ignored for the ascii direction, also in the hint.
  EXPECT_EQ((*m)->Hint(), TableHintFingerprint("key", "up_ascii_down_entropy", "", "xpxvvpvv"));
  auto asc1 = NewTableWithCustom("key", "ascii", "xpxvvpvv");
  auto asc2 = NewTableWithCustom("key", "ascii", "");
  ASSERT_TRUE(asc1 && asc2);
  EXPECT_EQ((*asc1)->Hint(), (*asc2)->Hint());
  EXPECT_EQ((*asc1)->EncodeTable[7], (*asc2)->EncodeTable[7]);
}

TEST(SudokuTable, CustomPatterns) {
  auto spaced = NewTableWithCustom("key", "", " x p x v v p v v ");
  auto plain = NewTableWithCustom("key", "", "xpxvvpvv");
  ASSERT_TRUE(spaced && plain);
  EXPECT_EQ((*spaced)->Layout().name, (*plain)->Layout().name);
  EXPECT_EQ((*spaced)->EncodeTable[42], (*plain)->EncodeTable[42]);
  EXPECT_NE((*spaced)->Hint(), (*plain)->Hint());

  struct Bad {
    const char* pattern;
    const char* text;
  } bad[] = {
      {"xpxvvpv", "custom table must have 8 symbols, got 7"},
      {"xpxvvpvy", "invalid char 'y' in custom table"},
      {"xxxvvpvv", "custom table must contain exactly 2 x, 2 p, 4 v"},
  };
  for (const auto& c : bad) {
    auto t = NewTableWithCustom("key", "", c.pattern);
    ASSERT_FALSE(t) << c.pattern;
    EXPECT_EQ(t.error().Text(), c.text);
  }
  for (const char* pat : {"xpxvvpvv", "vvvvppxx", "xxppvvvv", "pvxvpxvv"}) {
    auto l = ResolveLayout("prefer_entropy", pat);
    ASSERT_TRUE(l) << pat;
    const auto& pool = (*l)->padding_pool;
    EXPECT_EQ(pool.size(), 44u) << pat;
    EXPECT_EQ((*l)->pad_marker, *std::min_element(pool.begin(), pool.end()));
    for (uint8_t p : pool) EXPECT_NE(p & (*l)->hint_mask, (*l)->hint_mask);
    for (int g = 0; g < 64; ++g) EXPECT_EQ((*l)->decode_group[(*l)->encode_group[g]], g);
  }
}

TEST(SudokuTable, FixedLayouts) {
  auto a = ResolveLayout("prefer_ascii", "");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->encode_hint[3][15], 0x0A);
  EXPECT_EQ((*a)->hint_idx[0x0A], 4 * 15 + 3);
  EXPECT_EQ((*a)->hint_idx[0x7F], 0x40);
  EXPECT_EQ((*a)->hint_idx[0xC5], 0x40);
  EXPECT_EQ((*a)->hint_idx[0x20], 0x80);
  EXPECT_EQ((*a)->decode_group[0x0A], 0x3F);
  auto e = ResolveLayout("prefer_entropy", " ");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->name, "entropy");
  std::vector<uint8_t> pool{0x80, 0x10, 0x81, 0x11, 0x82, 0x12, 0x83, 0x13,
                            0x84, 0x14, 0x85, 0x15, 0x86, 0x16, 0x87, 0x17};
  EXPECT_EQ((*e)->padding_pool, pool);
  for (int g = 0; g < 64; ++g) {
    EXPECT_EQ((*e)->encode_group[g], (*e)->encode_hint[g / 16][g % 16]);
    EXPECT_EQ((*a)->encode_group[g], (*a)->encode_hint[g / 16][g % 16]);
  }
  EXPECT_FALSE(ResolveLayout("weird", ""));
}

TEST(SudokuTable, PickPuzzleUsesBothHalvesOfTheDraw) {
  auto t = NewTableWithCustom("key", "", "");
  ASSERT_TRUE(t);
  const auto& list = (*t)->EncodeTable[9];
  // r = 0: first entry, identity order; top of the low half: last order.
  EXPECT_EQ((*t)->PickPuzzle(9, 0), list[0]);
  auto rev = (*t)->PickPuzzle(9, 0xFFFFFFFFULL);
  EXPECT_EQ(rev, (HintGroup{list[0][3], list[0][2], list[0][1], list[0][0]}));
  EXPECT_EQ((*t)->PickPuzzle(9, 0xFFFFFFFF00000000ULL), list.back());
}

}  // namespace
}  // namespace zarvo::sudokuobfs
