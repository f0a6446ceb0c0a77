#include <signal.h>

#include <atomic>

namespace datacount {
namespace {

std::atomic<bool>* g_phase = nullptr;

}  // namespace

void watchPhaseRequests(std::atomic<bool>& phase) {
  g_phase = &phase;
  struct sigaction sa {};
  sa.sa_handler = [](int) { *g_phase = true; };
  sigaction(SIGUSR1, &sa, nullptr);
}

}  // namespace datacount
