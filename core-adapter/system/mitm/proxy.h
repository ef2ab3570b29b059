// The debugging proxy as the commands see it: made by a factory (the real
// one is newMitmProxy), stopped once, and observed by the owner lease.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core-adapter/system/mitm/ca.h"
#include "core-adapter/system/mitm/recorder.h"

namespace zarvo::coreadapter::mitm {

class mitmProxy {
 public:
  virtual ~mitmProxy() = default;
  // Stops everything; runs once whoever calls it, from any thread.
  virtual void stop() = 0;
  virtual bool stopped() const = 0;
  // "127.0.0.1:<port>".
  virtual std::string address() const = 0;
  virtual std::string password() const = 0;
  // Runs f once when the proxy stops (at once when it has stopped). f must
  // not block.
  virtual void onStop(std::function<void()> f) = 0;
};

using ProxyFactory = std::function<Result<std::shared_ptr<mitmProxy>>(const std::vector<std::string>& hosts,
                                                                      std::shared_ptr<const OpenedCA> ca,
                                                                      std::shared_ptr<mitmRecorder> records)>;

}  // namespace zarvo::coreadapter::mitm
