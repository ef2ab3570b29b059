// The split tunnel's HTTP transport over TLS: HTTP/2 when the server's
// handshake picks "h2", HTTP/1.1 when it picks "http/1.1" or nothing.
//
// Requests go to the HTTP/2 side until a handshake says otherwise. Every
// connection comes from one dial function (the preconnect dialer, so a
// prepared connection serves either side); one that negotiated the other
// protocol is handed to the other side, and the request follows it there.
// A tunnel speaks to one server, so the choice is kept for the transport
// and changes only when a later handshake picks differently.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "engine/component/http/roundtrip.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"

namespace zarvo::sudokutunnel {

// Dials one connection (TLS finished) and tells the protocol its
// handshake negotiated ("" when none).
struct ALPNDialed {
  net::ConnPtr conn;
  std::string protocol;
};
using ALPNDialFunc = std::function<Task<Result<ALPNDialed>>(async::Context)>;

struct ALPNTransportOptions {
  http::H1TransportOptions h1;
  http::H2TransportOptions h2;
  // A connection handed to the other side and not taken within this time
  // is closed.
  std::chrono::steady_clock::duration handOverExpiry = std::chrono::seconds(4);
};

class ALPNTransport final : public http::RoundTripper, public std::enable_shared_from_this<ALPNTransport> {
 public:
  enum class Proto { kUnknown, kH1, kH2 };

  static std::shared_ptr<ALPNTransport> New(ALPNDialFunc dial, ALPNTransportOptions opts);

  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override;
  void CloseIdleConnections() override;
  Result<void> Close() override;

  // The protocol chosen so far.
  Proto Chosen() const;

 private:
  struct HandOver {
    net::ConnPtr conn;
    std::chrono::steady_clock::time_point at;
  };
  ALPNTransport(ALPNDialFunc dial, ALPNTransportOptions opts) : dial_(std::move(dial)), opts_(opts) {}
  static Task<Result<net::ConnPtr>> DialFor(std::weak_ptr<ALPNTransport> weak, async::Context ctx, bool h2);
  // A connection of the wanted side handed over earlier, when still fresh.
  net::ConnPtr TakeHandOver(bool h2);
  void Hand(bool h2, net::ConnPtr c);

  ALPNDialFunc dial_;
  ALPNTransportOptions opts_;
  http::RoundTripperPtr h1_, h2_;
  mutable std::mutex mu_;
  Proto chosen_ = Proto::kUnknown;
  bool closed_ = false;
  HandOver forH1_, forH2_;
};

}  // namespace zarvo::sudokutunnel
