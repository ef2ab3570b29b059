// LookupCode and LookupASN over an arbitrary database file: opening fails
// or lookups answer, never a fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/component/mmdb/mmdb.h"
#include "engine/log/log.h"
#include "tests/support/scratch_file.h"

using namespace zarvo;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::SetOutput(log::DiscardWriter());  // "Unsupported ASN type" on most inputs
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = testing::ScratchFile("mmdb-fuzz");
  testing::WriteScratch(path, data, size);
  auto r = mmdb::Open(path);
  if (!r) return 0;
  mmdb::IPReader ip = mmdb::NewIPReader(*r);
  mmdb::ASNReader asn{*r};
  const uint8_t v4[4] = {1, 2, 3, 4};
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  for (int k = 0; k < 3; ++k) {
    ip.databaseType = static_cast<mmdb::DatabaseType>(k);  // every record shape
    (void)ip.LookupCode(v4);
    (void)ip.LookupCode(v6);
  }
  (void)asn.LookupASN(v4);
  (void)asn.LookupASN(v6);
  return 0;
}
