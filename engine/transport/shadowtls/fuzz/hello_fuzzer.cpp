// The server's ClientHello checks and the ServerHello version check over
// any record: no read past the record, a name only from inside it.
#include <cstdlib>

#include "engine/transport/shadowtls/records.h"
#include "engine/transport/shadowtls/shadowtls.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<shadowtls::User> users = {{"a", "one"}, {"b", "two"}};
  std::vector<uint8_t> rec(data, data + size);  // exact size, for the sanitizers
  auto name = shadowtls::ExtractServerName(rec);
  if (name && (name->empty() || name->size() > size)) std::abort();
  auto user = shadowtls::VerifyClientHello(rec, users);
  if (user && *user >= users.size()) std::abort();
  (void)shadowtls::IsServerHelloSupportTLS13(rec);
  if (name) (void)shadowtls::IsDialableWildcardName(*name);
  return 0;
}
