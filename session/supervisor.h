// The rules of the kiosk session, the same on every platform: a kiosk that crashes is
// replaced at once (by a standby kiosk that waits loaded and hidden, where the platform
// keeps one), a kiosk closed by staff ("Sim", exit status 0) ends the session, and a
// kiosk that keeps crashing, or a display that ends, fails it.
//
// The supervisor is driven by events: each process of the session that ends is reported
// once, by its id, whatever order the operating system reports them in. It always knows
// which process is on screen and which waits; an id it does not know is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace varnok::session {

using Clock = std::chrono::steady_clock;
using ProcessId = long long;

struct SessionRules {
  // The crashLimit-th crash within crashWindow ends the session.
  int crashLimit = 5;
  std::chrono::milliseconds crashWindow{60000};
};

// What the supervisor asks of the operating system: the program passes its calls, the
// tests a script.
class KioskStarter {
 public:
  virtual ~KioskStarter() = default;
  // A kiosk on screen; nullopt when it cannot be started.
  virtual std::optional<ProcessId> startKiosk() = 0;
  // A kiosk that loads hidden and waits to be shown; nullopt when none can be started
  // or the platform keeps none.
  virtual std::optional<ProcessId> startStandby() = 0;
  // Tells the standby kiosk to show itself; false when it can no longer be told.
  virtual bool showStandby(ProcessId standby) = 0;
  // The kiosk on screen is now this one, after `restarts` kiosks were brought on screen
  // in place of one that crashed since the session started.
  virtual void onScreen(ProcessId kiosk, std::uint64_t restarts) = 0;
  // A line for the session's log.
  virtual void say(std::string_view line) = 0;
};

enum class SessionEnd { closedByStaff, crashLoop, cannotStart, displayEnded };

// Exit statuses as a POSIX shell gives them: a process ended by signal N is 128 + N.
class Supervisor {
 public:
  Supervisor(const SessionRules& rules, KioskStarter& system) : rules_(rules), system_(system) {}

  // The display the kiosks draw on (the X server); its end fails the session.
  void watchDisplay(ProcessId display, std::string name);
  // Starts the kiosk on screen and its standby.
  std::optional<SessionEnd> start();
  // One process of the session ended; returns how the session ends, if it does.
  std::optional<SessionEnd> processEnded(ProcessId process, int status, Clock::time_point at);

  // A new release of the kiosk was installed, and the updater asks, between two scans,
  // for kiosks of it: first a standby loaded from the new program in place of the old
  // one, then that standby on screen in place of the kiosk. Each returns the process the
  // caller is to end; the supervisor has already forgotten it, so that its end counts as
  // no crash. Nothing changes, and nullopt is returned, when no standby waits.
  std::optional<ProcessId> renewStandby();
  // The kiosk on screen stays when the standby can no longer be told.
  std::optional<ProcessId> handOverToStandby();

  std::optional<ProcessId> kiosk() const { return kiosk_; }
  std::optional<ProcessId> standby() const { return standby_; }
  // Why the session failed, as one line for the log.
  const std::string& reason() const { return reason_; }

 private:
  std::optional<SessionEnd> kioskEnded(int status, Clock::time_point at);
  std::optional<SessionEnd> standbyEnded(int status, Clock::time_point at);
  // Counts a crash; true when it is one too many.
  bool crashLoop(int status, Clock::time_point at);
  std::optional<SessionEnd> bringKioskOnScreen();
  void startStandby();
  SessionEnd fail(SessionEnd end, std::string reason);

  SessionRules rules_;
  KioskStarter& system_;
  std::optional<ProcessId> display_;
  std::string displayName_;
  std::optional<ProcessId> kiosk_;
  std::optional<ProcessId> standby_;
  std::deque<Clock::time_point> crashes_;
  std::uint64_t restarts_ = 0;
  std::string reason_;
};

}  // namespace varnok::session
