// The reliable, ordered carriage of one session over datagrams, without
// I/O: the caller passes the time and the segments that arrive, and sends
// what Output returns. Every sequenced item (the open request or response,
// a data fragment, the close) carries its sequence number; the receiver
// delivers items in sequence order and reports the next sequence it waits
// for (the unacknowledged sequence) and the free room of its reorder window
// in every data and acknowledgement segment. The sender keeps what is not
// yet acknowledged and sends it again when its timer runs out, doubling the
// timer each time, or at once when three acknowledgements in a row ask
// for it again while later items arrive.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "engine/transport/mieru/protocol.h"

namespace zarvo::mieru {

using Millis = int64_t;

struct ArqOptions {
  size_t mss = 1200;     // payload bytes per data segment
  size_t window = 256;   // sequenced items in flight, and the reorder window
  Millis rto = 200;      // first retransmission timer
  Millis maxRto = 4000;  // the timer stops doubling here
  int maxRetries = 16;   // one item sent this often more fails the session
};

class Arq {
 public:
  Arq(uint32_t sessionID, bool client, ArqOptions o = {});

  // The open request (client) or open response (server), sequence 0.
  void SendOpen(std::vector<uint8_t> payload);
  // Queues data, cut into fragments of at most mss bytes.
  void Write(ConstBytes data);
  // Queues the close after everything written.
  void SendClose();

  // One segment of this session from the peer.
  void Input(const Segment& s, Millis now);
  // What to send now: new items within the window, items whose timer ran
  // out, and an acknowledgement when one is owed and no data carries it.
  std::vector<Segment> Output(Millis now);
  // When Output has something to send again without new input; nothing
  // when only input can bring work.
  std::optional<Millis> NextWake() const;

  // Items received in order since the last call: open, data, close.
  std::vector<Segment> Receive();

  // Sent and acknowledged, nothing queued.
  bool Idle() const { return queue_.empty() && unacked_.empty(); }
  // An item went unacknowledged through every retry.
  bool Failed() const { return failed_; }
  size_t InFlight() const { return unacked_.size(); }
  // Items written and not yet acknowledged, sent or not.
  size_t Outstanding() const { return queue_.size() + unacked_.size(); }
  // Delivered items the reader has not taken yet (counted against the
  // window the peer is told). True when the window opened again enough to
  // tell the peer at once (an acknowledgement is then owed).
  bool SetBacklog(size_t items);
  size_t Window() const { return o_.window; }
  uint32_t NextExpected() const { return recvNext_; }

 private:
  struct Pending {
    Segment seg;
    Millis sentAt = 0;
    Millis rto = 0;
    int sends = 0;
  };
  void Queue(ProtocolType t, std::vector<uint8_t> payload);
  void Stamp(Metadata& md) const;
  size_t FreeWindow() const;

  const uint32_t id_;
  const bool client_;
  const ArqOptions o_;
  uint32_t sendNext_ = 0;
  std::deque<Segment> queue_;            // not sent yet
  std::map<uint32_t, Pending> unacked_;  // sent, by sequence
  uint32_t recvNext_ = 0;
  std::map<uint32_t, Segment> reorder_;  // arrived early
  std::vector<Segment> delivered_;
  size_t peerWindow_;
  size_t backlog_ = 0;
  bool ackOwed_ = false;
  uint32_t lastAck_ = 0;
  int dupAcks_ = 0;
  bool failed_ = false;
};

}  // namespace zarvo::mieru
