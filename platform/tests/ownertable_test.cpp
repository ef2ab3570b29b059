// The owner-table walk over tables laid out byte for byte as the IP Helper
// API returns them on Windows (little-endian machines): a row count, then
// the rows; addresses and ports in network order inside 32-bit fields.
#include "platform/ownertable.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

namespace zarvo::platform {
namespace {

// Values for a row's state column. In the TCP cases only kEstab rows may yield an owner.
constexpr uint32_t kListen = 2;
constexpr uint32_t kEstab = 5;
constexpr uint32_t kTimeWait = 11;

using Bytes = std::vector<uint8_t>;

// Addresses are kept as bytes in network order, so they go into a table without swapping.
const Bytes kLo4 = {127, 0, 0, 1};
const Bytes kLan4 = {192, 168, 1, 5};
const Bytes kAny4 = {0, 0, 0, 0};
const Bytes kLo6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kDoc6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const Bytes kAny6(16, 0);
const Bytes kMappedLo4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// One table row independent of any layout; Table places its fields. The state is ignored for
// layouts without a state column, and an empty remote is written as an all-zero address.
struct Row {
  uint32_t state;
  Bytes local;
  uint16_t localPort;
  uint32_t pid;
  Bytes remote = {};
  uint16_t remotePort = 0;
};

// Copies in machine order, as the count, state and process ID are stored; memcpy needs no
// alignment at the offset.
void Put32(Bytes& b, size_t off, uint32_t v) { std::memcpy(b.data() + off, &v, 4); }

// The low 16 bits carry the port in network order; the high 16 bits are
// documented as possibly uninitialised, so they get junk here.
void PutPort(Bytes& b, size_t off, uint16_t port) {
  // Port 5000 is 0x1388, so the field becomes 13 88 a5 5a. A walk that compared all 32 bits would
  // miss it.
  b[off] = static_cast<uint8_t>(port >> 8);
  b[off + 1] = static_cast<uint8_t>(port);
  b[off + 2] = 0xa5;
  b[off + 3] = 0x5a;
}

// Remote fields where the layouts have them (TCP): IPv4 rows hold the remote
// address at 12 and port at 16, IPv6 rows at 24 and 44.
Bytes Table(const OwnerRowLayout& l, const std::vector<Row>& rows, std::optional<uint32_t> count = {}) {
  // The 0xcc fill leaves junk in columns not written below. The buffer is sized by the rows, not
  // by count, so a test can claim more rows than are there.
  Bytes b(4 + rows.size() * l.itemSize, 0xcc);
  Put32(b, 0, count.value_or(static_cast<uint32_t>(rows.size())));
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const size_t base = 4 + i * l.itemSize;
    // A negative state offset marks a layout without that column (UDP here); the same test decides
    // below whether remote fields are written.
    if (l.state >= 0) Put32(b, base + static_cast<size_t>(l.state), r.state);
    // Copies ipSize bytes whatever the vector's length, so a row's address must be as wide as its
    // layout: 4 or 16 bytes.
    std::memcpy(b.data() + base + l.ip, r.local.data(), l.ipSize);
    PutPort(b, base + l.port, r.localPort);
    Put32(b, base + l.pid, r.pid);
    if (l.state >= 0) {
      const bool v6 = l.ipSize == 16;
      Bytes remote = r.remote.empty() ? Bytes(l.ipSize, 0) : r.remote;
      std::memcpy(b.data() + base + (v6 ? 24 : 12), remote.data(), l.ipSize);
      PutPort(b, base + (v6 ? 44 : 16), r.remotePort);
    }
  }
  return b;
}

// The endpoint asked for may be narrower than the layout's addresses (IPv4 against a tcp6 table)
// or empty when unknown. An empty remote with port 0 gives the walk no far end to choose by.
struct WalkCase {
  const char* name;
  const OwnerRowLayout* layout;
  std::vector<Row> rows;
  Bytes ip;
  uint16_t port;
  std::optional<uint32_t> pid;  // nothing: "process not found"
  Bytes remote = {};            // the flow's far end, where known
  uint16_t remotePort = 0;
};

TEST(OwnerTable, WalkFindsTheOwningRow) {
  // Many cases put a decoy before the wanted row, so row order matters. In the byte-order case
  // port 0x3412 is stored as 34 12, which a little-endian read would take for 0x1234 and wrongly
  // match. With a shared local port, far end port 7890 selects process 2, while 7891 fits no row
  // and falls back to the first, process 1.
  const std::vector<WalkCase> cases = {
      {"tcp4 established row, after a listener and a row whose remote end is the endpoint",
       &kTcp4OwnerRow,
       {{kListen, kLo4, 5000, 10}, {kEstab, kLo4, 6000, 11, kLo4, 5000}, {kEstab, kLo4, 5000, 12}},
       kLo4,
       5000,
       12},
      {"tcp4 endpoint only in non-established states",
       &kTcp4OwnerRow,
       {{kListen, kLo4, 5000, 10}, {kTimeWait, kLo4, 5000, 11}},
       kLo4,
       5000,
       {}},
      {"tcp4 port bytes read in network order", &kTcp4OwnerRow, {{kEstab, kLo4, 0x3412, 10}}, kLo4, 0x1234, {}},
      {"tcp4 port 0x1234", &kTcp4OwnerRow, {{kEstab, kLo4, 0x1234, 10}}, kLo4, 0x1234, 10},
      {"tcp4 other address on the same port", &kTcp4OwnerRow, {{kEstab, kLan4, 5000, 10}}, kLo4, 5000, {}},
      {"tcp4 never matches an unspecified row", &kTcp4OwnerRow, {{kEstab, kAny4, 5000, 10}}, kLan4, 5000, {}},
      {"udp4 unspecified row owns every address", &kUdp4OwnerRow, {{0, kAny4, 5353, 77}}, kLan4, 5353, 77},
      {"udp4 first matching row in table order",
       &kUdp4OwnerRow,
       {{0, kAny4, 53, 1}, {0, kLan4, 5353, 2}, {0, kAny4, 5353, 3}},
       kLan4,
       5353,
       2},
      {"udp4 other port", &kUdp4OwnerRow, {{0, kAny4, 5354, 77}}, kLan4, 5353, {}},
      {"tcp6 exact row, after one whose remote end is the endpoint",
       &kTcp6OwnerRow,
       {{kEstab, kDoc6, 443, 9, kLo6, 443}, {kEstab, kLo6, 443, 8}},
       kLo6,
       443,
       8},
      {"tcp6 state read from its own column",
       &kTcp6OwnerRow,
       {{kListen, kLo6, 443, 8}},
       kLo6,
       443,
       {}},
      {"tcp6 IPv4-mapped row is the IPv4 endpoint", &kTcp6OwnerRow, {{kEstab, kMappedLo4, 80, 6}}, kLo4, 80, 6},
      {"udp6 unspecified row", &kUdp6OwnerRow, {{0, kAny6, 4500, 5}}, kDoc6, 4500, 5},
      {"udp6 other address", &kUdp6OwnerRow, {{0, kLo6, 4500, 5}}, kDoc6, 4500, {}},
      {"unknown address only meets an unspecified udp row", &kUdp4OwnerRow, {{0, kLan4, 9, 1}, {0, kAny4, 9, 2}},
       {}, 9, 2},
      {"unknown address never meets a tcp row", &kTcp4OwnerRow, {{kEstab, kAny4, 9, 1}}, {}, 9, {}},
      {"process ID in machine order", &kUdp4OwnerRow, {{0, kLo4, 7, 0x01020304}}, kLo4, 7, 0x01020304},
      // Two connections sharing a local port (SO_REUSEADDR): the far end picks.
      {"tcp4 shared local port, the row to the flow's far end",
       &kTcp4OwnerRow,
       {{kEstab, kLo4, 5000, 1, kLan4, 80}, {kEstab, kLo4, 5000, 2, kLo4, 7890}},
       kLo4,
       5000,
       2,
       kLo4,
       7890},
      {"tcp4 shared local port, no row to the far end: the first",
       &kTcp4OwnerRow,
       {{kEstab, kLo4, 5000, 1, kLan4, 80}, {kEstab, kLo4, 5000, 2, kLo4, 7890}},
       kLo4,
       5000,
       1,
       kLo4,
       7891},
      {"tcp6 shared local port, an IPv4-mapped far end",
       &kTcp6OwnerRow,
       {{kEstab, kMappedLo4, 443, 1, kDoc6, 443}, {kEstab, kMappedLo4, 443, 2, kMappedLo4, 7890}},
       kLo4,
       443,
       2,
       kLo4,
       7890},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which otherwise shows only the line in the loop.
    SCOPED_TRACE(c.name);
    Bytes table = Table(*c.layout, c.rows);
    auto pid = FindOwnerPid(table, *c.layout, c.ip, c.port, c.remote, c.remotePort);
    if (c.pid) {
      ASSERT_TRUE(pid.has_value()) << pid.error().Text();
      EXPECT_EQ(*pid, *c.pid);
    } else {
      ASSERT_FALSE(pid.has_value());
      // The error's identity is checked apart from its text, since callers may test for it with
      // Is.
      EXPECT_TRUE(Is(pid.error(), ErrProcessNotFound()));
      EXPECT_EQ(pid.error().Text(), "process not found");
    }
  }
}

TEST(OwnerTable, WalkStaysInsideTheBytesItWasGiven) {
  // A count past the rows at hand (the table changed size between calls),
  // a cut row and a buffer too short for a count.
  Bytes table = Table(kTcp6OwnerRow, {{kEstab, kDoc6, 1, 1}, {kEstab, kLo6, 2, 2}}, 1000);
  // The count claims 1000 rows and the buffer holds two; the second is still found.
  EXPECT_EQ(FindOwnerPid(table, kTcp6OwnerRow, kLo6, 2).value(), 2u);
  // One byte less cuts the second row, the only match, so it must be ignored as a whole.
  table.resize(table.size() - 1);
  EXPECT_FALSE(FindOwnerPid(table, kTcp6OwnerRow, kLo6, 2).has_value());
  // Both sizes are below the 4 bytes of the row count.
  for (size_t n : {0, 3}) {
    Bytes tiny(n, 0xff);
    EXPECT_TRUE(Is(FindOwnerPid(tiny, kUdp4OwnerRow, kLo4, 1).error(), ErrProcessNotFound()));
  }
}

// A scripted function stands in for the system call: it records the size offered, then plays the
// next step.
TEST(OwnerTable, FetchRetriesWithTheSizeTheSystemReports) {
  struct Step {
    uint32_t rc;
    uint32_t reported;  // size written back
  };
  struct FetchCase {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint32_t> sizesOffered;  // the size each call was given
    std::optional<std::string> error;
  };
  // Each fetch starts by offering 8 bytes. In the growing case it is told 100, then 140, and
  // offers each in turn until rc is 0. A retry needs a larger size than was offered: 122 with 64
  // after offering 64 ends as an error, which keeps the loop from running forever.
  const std::vector<FetchCase> cases = {
      {"fits at once", {{0, 8}}, {8}, {}},
      {"one retry", {{122, 100}, {0, 100}}, {8, 100}, {}},
      {"table grew between calls", {{122, 100}, {122, 140}, {0, 140}}, {8, 100, 140}, {}},
      {"other failure", {{87, 8}}, {8}, "syscall error: 87"},
      {"failure after a retry", {{122, 64}, {5, 64}}, {8, 64}, "syscall error: 5"},
      {"too small without asking for more", {{122, 64}, {122, 64}}, {8, 64}, "syscall error: 122"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> offered;
    size_t call = 0;
    auto table = FetchOwnerTable([&](uint8_t* buf, uint32_t* size) -> uint32_t {
      // Recorded before the size is overwritten with the reported one.
      offered.push_back(*size);
      // at() throws on a call beyond the script, so an unwanted extra retry fails the test.
      const Step& s = c.steps.at(call++);
      if (s.rc == 0) std::memset(buf, 0x42, *size);  // the whole buffer is writable
      *size = s.reported;
      return s.rc;
    });
    // Comparing whole lists checks the number of calls as well as their sizes.
    EXPECT_EQ(offered, c.sizesOffered);
    if (c.error) {
      ASSERT_FALSE(table.has_value());
      EXPECT_EQ(table.error().Text(), *c.error);
    } else {
      ASSERT_TRUE(table.has_value()) << table.error().Text();
      // The result is as long as the last buffer offered.
      EXPECT_EQ(table->size(), c.sizesOffered.back());
    }
  }
}

TEST(OwnerTable, SystemProcessesHaveNamesOfTheirOwn) {
  EXPECT_EQ(WellKnownImagePath(0), ":System Idle Process");
  EXPECT_EQ(WellKnownImagePath(4), ":System");
  // Neighbours of 0 and 4 have no fixed name; nullopt tells them from a process with one.
  for (uint32_t pid : {1u, 3u, 5u, 8u, 1234u}) EXPECT_EQ(WellKnownImagePath(pid), std::nullopt) << pid;
}

}  // namespace
}  // namespace zarvo::platform
