#include <atomic>

namespace datacount {

// Windows has no signal a user can send for this.
void watchPhaseRequests(std::atomic<bool>&) {}

}  // namespace datacount
