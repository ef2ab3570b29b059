// The SSH outbound ("ssh" proxies): one SSH connection per outbound, made
// by the first flow (and again after it ends), and one direct-tcpip channel
// per flow. The SSH protocol is libssh2's, run non-blocking over the
// engine's own stream so that `dialer-proxy` chains work.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/mutex.h"

namespace zarvo::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static const structure::RecordInfo& Fields();
};

namespace sshdetail {
class Session;
struct ClientConfig;
}  // namespace sshdetail

// The client version: "SSH-2.0-OpenSSH_7.<0-9>" or "SSH-2.0-OpenSSH_8.<0-8>"
// with even odds between the two; r is any random source.
std::string SshClientVersion(uint64_t r);

// One authorized-keys line ("type base64 [comment]") in wire form, or
// "parse host key :<line>".
Result<std::string> ParseSshHostKey(std::string_view line);

class Ssh final : public Base {
 public:
  Ssh(const BaseOption& base, SshOption option, std::shared_ptr<const sshdetail::ClientConfig> config);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  Result<void> Close() override;

  const SshOption& Option() const { return option_; }
  const std::string& ClientVersion() const;

 private:
  Task<Result<std::shared_ptr<sshdetail::Session>>> connect(Context ctx);
  static Task<void> Watch(std::shared_ptr<Ssh> self, std::shared_ptr<sshdetail::Session> s);

  SshOption option_;
  std::shared_ptr<const sshdetail::ClientConfig> config_;
  // The wire form of the first host key seen when none is configured; set
  // once, read without a lock.
  std::shared_ptr<std::atomic<std::shared_ptr<const std::string>>> pinned_;
  async::Mutex cMutex_;
  std::mutex clientMu_;  // over client_ (read by Close outside a coroutine)
  std::shared_ptr<sshdetail::Session> client_;
};

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option);

}  // namespace zarvo::outbound
