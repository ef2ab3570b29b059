// Unpacks arbitrary bytes; whatever unpacks must pack again, unpack to the
// same text, and survive the helpers that rewrite messages.
#include <cstdint>
#include <cstdlib>

#include "lib/dnsmsg/frame.h"
#include "lib/dnsmsg/msg.h"

using namespace zarvo::dnsmsg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)NextFrame(in);
  auto m = Unpack(in);
  if (!m) return 0;
  std::string text = m->String();
  for (bool compress : {false, true}) {
    auto wire = PackWith(*m, compress);
    // Whatever unpacks must pack again: replies are relayed as received.
    if (!wire) abort();
    auto again = Unpack(*wire);
    if (!again || again->String() != text) abort();
  }
  Msg t = *m;
  Truncate(t, 512);
  if (auto w = Pack(t); w && w->size() > 512) {
    // Too long after truncation only when header, question and OPT alone are.
    Msg floor;
    static_cast<MsgHdr&>(floor) = t;
    floor.question = t.question;
    if (const RR* opt = IsEdns0(t)) floor.extra.push_back(*opt);
    if (auto fw = PackWith(floor, true); fw && fw->size() <= 512) abort();
  }
  UpdateMsgTTL(t, 1);
  StripOPT(t);
  (void)Pack(t);
  return 0;
}
