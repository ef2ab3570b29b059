// The server's control messages. Splitting loses no byte; the error check
// and the push take never crash; a reply taken as complete holds a
// PUSH_REPLY; parsed options stay in their ranges; merging a reply with
// itself changes none of its lists.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/transport/openvpn/push.h"

using namespace zarvo::openvpn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const ControlMessages m = splitControlMessages(in);
  std::string joined;
  for (std::string_view msg : m.Messages) (joined += msg) += '\0';
  if (joined + std::string(m.Rest) != in) std::abort();

  (void)controlMessageError(in);
  const TakenPush t = takePushReply(in);
  if (t.Rest != m.Rest) std::abort();
  if (t.Complete && (!t.Reply || !t.Reply->HasPushReply)) std::abort();
  if (t.Reply && authFailedMsg(in)) std::abort();

  for (std::string_view msg : m.Messages) {
    auto r = parsePushReplyInner(msg);
    if (!r) continue;
    if (r->PeerID > 0xFFFFFF || r->PushContinuation < 0 || r->PushContinuation > 2) std::abort();
    auto self = mergePushReply(*r, *r);
    if (!self || self->Routes != r->Routes || self->Prefixes != r->Prefixes || self->DNS != r->DNS ||
        self->DataCiphers != r->DataCiphers || self->PeerID != r->PeerID)
      std::abort();
  }
  if (auto p = parseAuthPendingTimeout(in); p && (p->AuthPendingTimeout.count() <= 0 ||
                                                  p->AuthPendingTimeout > std::chrono::seconds(1800)))
    std::abort();
  return 0;
}
