#include "supervisor.h"

namespace varnok::session {

SessionEnd runSession(const SessionRules& rules, const std::function<long()>& runKiosk,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<std::chrono::steady_clock::time_point()>& now) {
  std::deque<std::chrono::steady_clock::time_point> crashes;
  for (;;) {
    const long status = runKiosk();
    if (status == 0) {
      return SessionEnd::closedByStaff;
    }
    if (status < 0) {
      return SessionEnd::cannotStart;
    }
    const auto at = now();
    crashes.push_back(at);
    while (!crashes.empty() && at - crashes.front() > rules.crashWindow) {
      crashes.pop_front();
    }
    if (static_cast<int>(crashes.size()) > rules.crashLimit) {
      return SessionEnd::crashLoop;
    }
    sleep(rules.restartDelay);
  }
}

}  // namespace varnok::session
