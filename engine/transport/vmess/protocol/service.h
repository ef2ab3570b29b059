// The VMess server end: users by id, requests in the AEAD form (auth ID
// within 120 s of the clock, each auth ID accepted once in that window) or,
// for users whose alter id is above 0, the legacy form, whose table of
// expected auth values one task renews every 10 s. Decoded flows go to a
// flow handler. A client that fails to authenticate is drained, never
// answered.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/flow_handler.h"
#include "engine/transport/vmess/protocol/client.h"

namespace zarvo::vmessproto {

struct ServiceOptions {
  Clock now;  // the system clock when empty
  // How long a client that failed to authenticate is read before the close.
  std::chrono::steady_clock::duration drain_idle = std::chrono::seconds(60);
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  static std::shared_ptr<Service> New(net::FlowHandler* handler, ServiceOptions o = {});
  Service(net::FlowHandler* handler, ServiceOptions o);
  ~Service();

  // Replaces the users: names (reported as the flow's user), ids (UUID
  // texts or any text, mapped) and alter ids, all the same length.
  Result<void> UpdateUsers(std::vector<std::string> names, std::vector<std::string> ids,
                           std::vector<int> alter_ids);
  // Starts the legacy table's renewal on ex when some user has alter ids.
  void Start(const async::Executor& ex);
  // Stops the renewal task. Idempotent.
  void Close();
  // True while the renewal task runs.
  bool Renewing() const;

  // Serves one accepted connection: reads and checks the request, then
  // hands the flow to the handler (which owns c from then on). A failed or
  // replayed authentication drains c; a bad request after it closes c.
  async::Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md);

  // Renews the legacy table now (the task calls it every 10 s).
  void RenewLegacy();

 private:
  struct User {
    std::string name;
    Key16 id{};
    Key16 cmd_key{};
    Key16 auth_key{};
    int alter_id = 0;
    std::vector<Key16> ids;  // primary, then the alter ids
  };
  struct Match {
    size_t user = 0;
    bool aead = true;
    int64_t legacy_time = 0;
  };
  std::optional<Match> MatchAEAD(const Key16& auth_id);
  std::optional<Match> MatchLegacy(const Key16& auth);
  int64_t NowSeconds() const;
  static async::Task<void> RenewLoop(std::shared_ptr<Service> self, async::Context ctx);

  net::FlowHandler* handler_;
  ServiceOptions o_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::vector<User>> users_;
  std::map<Key16, std::pair<size_t, int64_t>> legacy_;  // auth -> user, time
  std::map<Key16, int64_t> seen_;                       // AEAD auth ID -> expiry
  async::CancelFunc stop_;
  bool renewing_ = false;
};

// A multiplexed session (command 3) goes to the handler as a stream to this
// name, which the shared handler serves as Mux.Cool.
inline constexpr std::string_view kMuxDestination = "v1.mux.cool";

// The legacy form is accepted only this far from the clock; AEAD auth IDs
// likewise, and are remembered for as long.
inline constexpr int64_t kTimeWindow = 120;

}  // namespace zarvo::vmessproto
