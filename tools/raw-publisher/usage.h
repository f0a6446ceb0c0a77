#pragma once

namespace rawpub {

// CPU seconds (user and system) this process has used so far.
double cpuSeconds();
// The largest resident set this process has had, in KiB.
long maxRssKb();

}  // namespace rawpub
