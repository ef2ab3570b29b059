// Connection enrolment: the server registers every carrier it relays under
// a key derived from the two hello randoms; the client asks over a control
// connection to a pseudo host derived from the primary key whether its
// carrier is registered. The request and answer are small protobuf
// messages.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/transport/tlsmirror/config.h"
#include "lib/crypto/aead.h"

namespace zarvo::tlsmirror {

class HiddenConn;

// The suffix after the 26 base32hex characters of the server identifier.
inline constexpr std::string_view kControlHostSuffix = ".tlsmirror-enrolment.home.arpa";

// "tlsmirror: invalid primary key size" unless the key has 32 bytes.
Result<std::string> ServerIdentifierHost(crypto::ConstBytes primaryKey);

struct EnrollmentRequest {
  std::vector<uint8_t> serverIdentifier;  // field 1
  std::vector<uint8_t> clientRandom;      // field 2
  std::vector<uint8_t> serverRandom;      // field 3
  std::vector<uint8_t> field4, field5;    // never sent, ignored
};
std::vector<uint8_t> MarshalEnrollmentRequest(const EnrollmentRequest& r);
Result<EnrollmentRequest> UnmarshalEnrollmentRequest(crypto::ConstBytes b);
std::vector<uint8_t> MarshalEnrollmentResponse(bool enrolled);
Result<bool> UnmarshalEnrollmentResponse(crypto::ConstBytes b);
// The bytes one value of the given field and wire type takes (after its
// tag).
Result<size_t> SkipProtoValue(crypto::ConstBytes b, uint64_t field, int wireType);

// The carriers of one primary key.
class EnrollmentProcessor : public std::enable_shared_from_this<EnrollmentProcessor> {
 public:
  explicit EnrollmentProcessor(Key32 key) : primaryKey_(key) {}
  // The removal, or "tlsmirror: enrollment connection already exists".
  Result<std::function<void()>> Add(std::shared_ptr<HiddenConn> conn, const Random32& clientRandom,
                                    const Random32& serverRandom);
  Result<bool> Verify(const EnrollmentRequest& r) const;
  size_t Size() const;

 private:
  Key32 primaryKey_;
  mutable std::mutex mu_;
  std::map<std::array<uint8_t, 16>, std::weak_ptr<HiddenConn>> active_;
};

// The processors by primary key, owned by whoever serves both the carriers
// and the control connections (a listener); entries are never removed.
class EnrollmentRegistry {
 public:
  std::shared_ptr<EnrollmentProcessor> ProcessorFor(const Key32& key);

 private:
  std::mutex mu_;
  std::map<Key32, std::shared_ptr<EnrollmentProcessor>> processors_;
};

// Context marks read by Dial.
struct LoopbackMark {
  std::string key;  // the server identifier's 16 bytes
  bool on = false;
};
Context WithLoopbackProtection(const Context& parent, const std::array<uint8_t, 16>& serverIdentifier,
                               bool on);
bool IsLoopbackProtectionEnabled(const Context& ctx, const std::array<uint8_t, 16>& serverIdentifier);
Context WithEnrollmentBypass(const Context& parent, bool on);
bool IsConnectionEnrollmentBypassed(const Context& ctx);

}  // namespace zarvo::tlsmirror
