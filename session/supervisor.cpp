#include "supervisor.h"

#include <utility>

namespace varnok::session {
namespace {

std::string ordinal(int n) {
  const int lastTwo = n % 100;
  const char* suffix = "th";
  if (lastTwo < 11 || lastTwo > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
      default:
        break;
    }
  }
  return std::to_string(n) + suffix;
}

}  // namespace

void Supervisor::watchDisplay(ProcessId display, std::string name) {
  display_ = display;
  displayName_ = std::move(name);
}

std::optional<SessionEnd> Supervisor::start() {
  if (auto end = bringKioskOnScreen()) {
    return end;
  }
  startStandby();
  return std::nullopt;
}

std::optional<SessionEnd> Supervisor::processEnded(ProcessId process, int status,
                                                   Clock::time_point at) {
  if (process == display_) {
    display_.reset();
    return fail(SessionEnd::displayEnded,
                "the X server (" + displayName_ + ") ended with status " + std::to_string(status));
  }
  if (process == kiosk_) {
    kiosk_.reset();
    return kioskEnded(status, at);
  }
  if (process == standby_) {
    standby_.reset();
    return standbyEnded(status, at);
  }
  return std::nullopt;
}

std::optional<ProcessId> Supervisor::renewStandby() {
  if (!standby_) {
    system_.say("no standby kiosk to renew");
    return std::nullopt;
  }
  const ProcessId old = *standby_;
  startStandby();
  system_.say("a standby kiosk of the installed program replaces the one that waited");
  return old;
}

std::optional<ProcessId> Supervisor::handOverToStandby() {
  if (!kiosk_ || !standby_) {
    system_.say("no standby kiosk to show in place of the kiosk on screen");
    return std::nullopt;
  }
  const ProcessId standby = *std::exchange(standby_, std::nullopt);
  if (!system_.showStandby(standby)) {
    // It ended a moment ago, unseen; another takes its place and the kiosk stays.
    system_.say("the standby kiosk could not be shown; the kiosk on screen stays");
    startStandby();
    return std::nullopt;
  }
  const ProcessId old = *std::exchange(kiosk_, standby);
  system_.onScreen(standby, restarts_);
  system_.say("the standby kiosk is shown in place of the kiosk on screen");
  startStandby();
  return old;
}

std::optional<SessionEnd> Supervisor::kioskEnded(int status, Clock::time_point at) {
  if (status == 0) {
    return SessionEnd::closedByStaff;
  }
  if (crashLoop(status, at)) {
    return SessionEnd::crashLoop;
  }
  system_.say("the kiosk ended with status " + std::to_string(status) +
              (standby_ ? "; showing the standby kiosk" : "; starting it again"));
  ++restarts_;
  if (auto end = bringKioskOnScreen()) {
    return end;
  }
  if (!standby_) {
    startStandby();
  }
  return std::nullopt;
}

// A standby never ends by itself while it waits: whatever ended it counts as a crash, so
// that a kiosk that cannot even load is given up like one that crashes on screen.
std::optional<SessionEnd> Supervisor::standbyEnded(int status, Clock::time_point at) {
  if (crashLoop(status, at)) {
    return SessionEnd::crashLoop;
  }
  system_.say("the standby kiosk ended with status " + std::to_string(status) +
              "; starting another");
  startStandby();
  return std::nullopt;
}

bool Supervisor::crashLoop(int status, Clock::time_point at) {
  crashes_.push_back(at);
  while (at - crashes_.front() >= rules_.crashWindow) {
    crashes_.pop_front();
  }
  const int recent = static_cast<int>(crashes_.size());
  if (recent < rules_.crashLimit) {
    return false;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rules_.crashWindow);
  fail(SessionEnd::crashLoop, "the kiosk ended with status " + std::to_string(status) + ", the " +
                                  ordinal(recent) + " time within " +
                                  std::to_string(seconds.count()) + " seconds; giving up");
  return true;
}

// The standby comes on screen when it can still be told to; a standby that ended a moment
// ago (its end not yet reported) cannot be, and a kiosk is started in its place. Should
// it have been told and end just after, its end is reported as the kiosk's.
std::optional<SessionEnd> Supervisor::bringKioskOnScreen() {
  if (standby_) {
    const ProcessId standby = *std::exchange(standby_, std::nullopt);
    if (system_.showStandby(standby)) {
      kiosk_ = standby;
      system_.onScreen(standby, restarts_);
      return std::nullopt;
    }
    // Not told: it ends unseen, and its end is a process the supervisor no longer knows.
  }
  kiosk_ = system_.startKiosk();
  if (!kiosk_) {
    return fail(SessionEnd::cannotStart, "the kiosk could not be started");
  }
  system_.onScreen(*kiosk_, restarts_);
  return std::nullopt;
}

void Supervisor::startStandby() {
  standby_ = system_.startStandby();
}

SessionEnd Supervisor::fail(SessionEnd end, std::string reason) {
  reason_ = std::move(reason);
  system_.say(reason_);
  return end;
}

}  // namespace varnok::session
