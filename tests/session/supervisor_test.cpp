#include "supervisor.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace varnok::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Plays the kiosk's exit statuses in order, each run lasting `runTime` on a scripted
// clock, and records the pauses between runs.
struct ScriptedKiosk {
  explicit ScriptedKiosk(std::vector<long> exitStatuses, milliseconds eachRun = milliseconds(0))
      : statuses(std::move(exitStatuses)), runTime(eachRun) {}

  std::vector<long> statuses;
  milliseconds runTime;
  std::size_t runs = 0;
  std::vector<milliseconds> pauses;
  std::chrono::steady_clock::time_point clock{};

  SessionEnd run(const SessionRules& rules = {}) {
    return runSession(
        rules,
        [this] {
          clock += runTime;
          return runs < statuses.size() ? statuses[runs++] : (++runs, 0L);
        },
        [this](milliseconds pause) {
          pauses.push_back(pause);
          clock += pause;
        },
        [this] { return clock; });
  }
};

TEST(KioskSession, StaffClosingTheKioskEndsTheSession) {
  ScriptedKiosk kiosk{{0}};
  EXPECT_EQ(kiosk.run(), SessionEnd::closedByStaff);
  EXPECT_EQ(kiosk.runs, 1u);
  EXPECT_TRUE(kiosk.pauses.empty());
}

TEST(KioskSession, ACrashedKioskIsBackWithinTwoSeconds) {
  // 0xC0000005, an access violation, as the session reads it: a non-zero status.
  ScriptedKiosk kiosk{{1, 1, 0}, seconds(30)};
  EXPECT_EQ(kiosk.run(), SessionEnd::closedByStaff);
  EXPECT_EQ(kiosk.runs, 3u);
  ASSERT_EQ(kiosk.pauses.size(), 2u);
  for (const milliseconds pause : kiosk.pauses) {
    EXPECT_LE(pause, seconds(2));
  }
}

TEST(KioskSession, MoreThanFiveCrashesWithinAMinuteEndTheSession) {
  ScriptedKiosk kiosk{{1, 1, 1, 1, 1, 1, 1, 1}, milliseconds(100)};
  EXPECT_EQ(kiosk.run(), SessionEnd::crashLoop);
  EXPECT_EQ(kiosk.runs, 6u);
}

TEST(KioskSession, CrashesSpreadOverTimeNeverEndTheSession) {
  // A crash every 20 s: never more than 3 within a minute.
  ScriptedKiosk kiosk{std::vector<long>(50, 1), seconds(20)};
  EXPECT_EQ(kiosk.run(), SessionEnd::closedByStaff);
  EXPECT_EQ(kiosk.runs, 51u);
}

TEST(KioskSession, AKioskThatCannotStartEndsTheSession) {
  ScriptedKiosk kiosk{{-1}};
  EXPECT_EQ(kiosk.run(), SessionEnd::cannotStart);
  EXPECT_EQ(kiosk.runs, 1u);
}

}  // namespace
}  // namespace varnok::session
