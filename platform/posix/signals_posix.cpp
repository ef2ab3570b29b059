#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>

namespace zarvo::platform {
namespace {

sigset_t TerminationSet() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

}  // namespace

void BlockTerminationSignals() {
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t s = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void UnblockTerminationSignals() {
  sigset_t s = TerminationSet();
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
}

int WaitTerminationSignal() {
  sigset_t s = TerminationSet();
  int sig = 0;
  while (sigwait(&s, &sig) != 0) {
  }
  return sig;
}

}  // namespace zarvo::platform
