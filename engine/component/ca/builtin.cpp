// The built-in CA list. Empty unless the build was configured with
// -DZARVO_EMBED_CA_BUNDLE=<PEM file> (e.g. Debian's
// /etc/ssl/certs/ca-certificates.crt): CMake then turns that file into a byte
// list at configure time, so nothing is downloaded.
namespace zarvo::ca {

namespace {
const char kBuiltinCA[] = {
#ifdef ZARVO_BUILTIN_CA_INC
#include ZARVO_BUILTIN_CA_INC
#endif
    0};
}  // namespace

const char* BuiltinCAData() { return kBuiltinCA; }

}  // namespace zarvo::ca
