// Hostile server bytes for the obfs readers: the tls1.2_ticket_auth answer
// check and record reader, and the HTTP response head cut.
#include <cstddef>
#include <cstdint>

#include "engine/transport/ssr/obfs/obfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kKey[48] = {1, 2, 3};
  zarvo::net::ConstBytes in(data, size);
  (void)zarvo::ssr::obfs::CheckTicketAnswer(kKey, in);
  if (auto end = zarvo::ssr::obfs::ResponseHeadEnd(in); end && *end > size) __builtin_trap();
  zarvo::ssr::tools::ByteQueue under, decoded;
  const size_t cut = size / 2;
  under.Append(in.first(cut));
  (void)zarvo::ssr::obfs::UnpackTicketRecords(under, decoded);
  under.Append(in.subspan(cut));
  (void)zarvo::ssr::obfs::UnpackTicketRecords(under, decoded);
  return 0;
}
