// The rules of the kiosk session: the kiosk runs again after a crash, stays closed after
// staff closed it ("Sim", exit status 0), and a kiosk that keeps crashing is given up.
#pragma once

#include <chrono>
#include <deque>
#include <functional>

namespace varnok::session {

// A crash is any exit but 0 (an unhandled exception ends a Windows program with its
// exception code as status).
struct SessionRules {
  std::chrono::milliseconds restartDelay{500};
  // At most this many crashes within the window; one more ends the session.
  int crashLimit = 5;
  std::chrono::milliseconds crashWindow{60000};
};

enum class SessionEnd { closedByStaff, crashLoop, cannotStart };

// Runs the kiosk until it is closed or keeps crashing. runKiosk starts it and waits for
// its exit status, or returns -1 when it cannot be started; sleep waits; now reads a
// monotonic clock. All three are the operating system's in the program and scripted in
// tests.
SessionEnd runSession(const SessionRules& rules, const std::function<long()>& runKiosk,
                      const std::function<void(std::chrono::milliseconds)>& sleep,
                      const std::function<std::chrono::steady_clock::time_point()>& now);

}  // namespace varnok::session
