// The server's text messages inside the TLS session (each ended by one
// zero byte): errors (AUTH_FAILED, RESTART, HALT, EXIT), AUTH_PENDING
// notices and PUSH_REPLY with its options, and how portions and later
// replies merge. Plain functions on bytes; the read loops that use them
// belong to the client session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::openvpn {

// The bound of every reader's buffer of TLS plaintext.
inline constexpr size_t kMaxTLSControlBuffer = 1048576;

// Raw and the two auth-token fields are secrets ("auth-token" travels in
// Raw): never log or format them. A record wipes them when it dies.
struct PushReply {
  std::string Raw;
  std::vector<netip::Prefix> Prefixes;
  std::vector<netip::Prefix> Routes;
  std::vector<netip::Addr> DNS;
  uint32_t PeerID = 0xFFFFFF;
  bool Redirect = false;
  bool BlockIPv6 = false;
  std::vector<std::string> DataCiphers;
  std::string Cipher;
  std::string AuthTokenUser;
  std::string AuthTokenPass;
  int PushContinuation = 0;
  bool HasPushReply = false;
  std::chrono::nanoseconds AuthPendingTimeout{0};
  std::chrono::steady_clock::time_point authPendingUntil{};
  bool hasAuthPending = false;

  PushReply() = default;
  PushReply(const PushReply&) = default;
  PushReply(PushReply&&) = default;
  PushReply& operator=(const PushReply&) = default;
  PushReply& operator=(PushReply&&) = default;
  ~PushReply();
};

struct ControlMessages {
  std::vector<std::string_view> Messages;  // finished, without their zero byte
  std::string_view Rest;                   // the unfinished tail
};
ControlMessages splitControlMessages(std::string_view buf);

// "openvpn authentication failed" and "openvpn server terminated the
// control session", the sentinels of the two kinds of refusal.
const Error& ErrAuthFailed();
const Error& ErrServerTerminated();

// The error the buffered messages carry, if any: AUTH_FAILED anywhere wins.
std::optional<Error> controlMessageError(std::string_view buf);
// Whether a finished message of buf begins with AUTH_FAILED, and the
// error for the first such message.
bool authFailedMsg(std::string_view buf);
Error authFailedError(std::string_view buf);

struct TakenPush {
  std::optional<PushReply> Reply;
  std::string_view Rest;
  bool Complete = false;
};
TakenPush takePushReply(std::string_view buf);

Result<PushReply> parsePushReplyInner(std::string_view msg);
std::vector<std::string_view> splitPushOptions(std::string_view msg);
Result<netip::Prefix> parseIPv4Ifconfig(std::string_view addr, std::string_view mask);
Result<netip::Prefix> parseIPv4Route(std::string_view network, std::string_view mask);
struct MaskSize {
  int Bits = 0;
  bool Contiguous = false;
};
MaskSize ipv4MaskSize(const netip::Addr& mask);
Result<std::string> decodeBase64Auth(std::string_view s);
Result<std::string> decodeAuthTokenUser(std::string_view s);
Result<PushReply> parseAuthPendingTimeout(std::string_view msg);

// Update merged over base; either may be missing.
std::optional<PushReply> mergePushReply(std::optional<PushReply> base, std::optional<PushReply> update);

// Fixes the end of the authentication wait once: anchor (now when the
// anchor is unset) plus the notice's time-out.
void anchorAuthPendingDeadline(PushReply& r, std::chrono::steady_clock::time_point anchor,
                               std::chrono::steady_clock::time_point now);

// Appends to a reader's plaintext buffer within kMaxTLSControlBuffer:
// "openvpn TLS control buffer exceeds 1048576 bytes" otherwise.
Result<void> appendTLSControl(std::string& buf, std::string_view data);
// The same check for a buffer handed over from an earlier reader.
Result<void> checkTLSControlBuffer(std::string_view buf);

// A pushed auth-token becomes the credentials of the next key method 2
// record: the token as password, the decoded token user as user name.
void takeOverAuthToken(const PushReply& r, std::string& user, std::string& pass);

}  // namespace zarvo::openvpn
