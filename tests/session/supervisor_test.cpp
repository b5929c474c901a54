#include "supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace varnok::session {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

enum class Life { alive, endedUnreported, reported };

// The operating system as the supervisor meets it: processes that start, end by
// themselves, and whose ends are reported later, in an order the test chooses.
class FakeSystem final : public KioskStarter {
 public:
  std::optional<ProcessId> startKiosk() override { return start("kiosk"); }
  std::optional<ProcessId> startStandby() override {
    return standbysCanStart ? start("standby") : std::nullopt;
  }
  // A standby that has ended can no longer be told, reported or not.
  bool showStandby(ProcessId standby) override {
    log.push_back("show " + std::to_string(standby));
    return processes.at(standby).life == Life::alive;
  }
  void onScreen(ProcessId kiosk, std::uint64_t restartCount) override {
    shown.push_back(kiosk);
    restarts.push_back(restartCount);
  }
  void say(std::string_view line) override { lines.emplace_back(line); }

  struct Process {
    Life life = Life::alive;
    int status = 0;
  };

  void end(ProcessId pid, int status) {
    Process& process = processes.at(pid);
    if (process.life == Life::alive) {
      process = {Life::endedUnreported, status};
    }
  }
  // Reports every ended process, in start order or the reverse.
  std::optional<SessionEnd> reportAll(Supervisor& supervisor, bool newestFirst,
                                      Clock::time_point at) {
    std::vector<ProcessId> ended;
    for (const auto& [pid, process] : processes) {
      if (process.life == Life::endedUnreported) {
        ended.push_back(pid);
      }
    }
    if (newestFirst) {
      std::reverse(ended.begin(), ended.end());
    }
    for (const ProcessId pid : ended) {
      processes.at(pid).life = Life::reported;
      if (auto end = supervisor.processEnded(pid, processes.at(pid).status, at)) {
        return end;
      }
    }
    return std::nullopt;
  }
  bool alive(std::optional<ProcessId> pid) const {
    return pid && processes.at(*pid).life == Life::alive;
  }

  bool standbysCanStart = true;
  int kiosksThatCanStart = 1000;
  std::map<ProcessId, Process> processes;
  std::vector<std::string> log;
  std::vector<ProcessId> shown;
  std::vector<std::uint64_t> restarts;
  std::vector<std::string> lines;

 private:
  std::optional<ProcessId> start(const std::string& what) {
    if (what == "kiosk" && kiosksThatCanStart-- <= 0) {
      return std::nullopt;
    }
    const ProcessId pid = nextPid++;
    processes[pid] = {};
    log.push_back(what + " " + std::to_string(pid));
    return pid;
  }
  ProcessId nextPid = 100;
};

constexpr ProcessId xserver = 1;
constexpr int segfault = 139;

struct Session {
  FakeSystem system;
  Supervisor supervisor{SessionRules{}, system};
  Clock::time_point clock{};

  Session() {
    system.processes[xserver] = {};
    supervisor.watchDisplay(xserver, "Xorg");
  }
};

TEST(KioskSession, StartsAKioskOnScreenAndAStandby) {
  Session session;
  EXPECT_EQ(session.supervisor.start(), std::nullopt);
  EXPECT_EQ(session.system.log, (std::vector<std::string>{"kiosk 100", "standby 101"}));
  EXPECT_EQ(session.system.shown, std::vector<ProcessId>{100});
  EXPECT_EQ(session.supervisor.kiosk(), 100);
  EXPECT_EQ(session.supervisor.standby(), 101);
}

TEST(KioskSession, ACrashShowsTheStandbyAndStartsAnother) {
  Session session;
  session.supervisor.start();
  EXPECT_EQ(session.supervisor.processEnded(100, segfault, session.clock), std::nullopt);
  EXPECT_EQ(session.system.log,
            (std::vector<std::string>{"kiosk 100", "standby 101", "show 101", "standby 102"}));
  EXPECT_EQ(session.system.shown, (std::vector<ProcessId>{100, 101}));
  EXPECT_EQ(session.system.restarts, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(session.system.lines,
            std::vector<std::string>{"the kiosk ended with status 139; showing the standby kiosk"});
}

// The roles a step can hit; each is resolved when the step runs, as a person killing
// "the kiosk on screen" would.
enum class Target { kioskCrash, kioskSim, standby, display };

struct Step {
  Target target;
  // Reported at once, or left for the next report (two ends within one step).
  bool reportNow;
};

std::string describe(const std::vector<Step>& steps, bool newestFirst) {
  static const char* names[] = {"kiosk crash", "kiosk Sim", "standby crash", "X server end"};
  std::string text;
  for (const Step& step : steps) {
    text += std::string(names[static_cast<int>(step.target)]) +
            (step.reportNow ? " (reported), " : " (unreported), ");
  }
  return text + (newestFirst ? "then reported newest first" : "then reported oldest first");
}

// Whatever ends, in whatever order and whenever it is reported: once every end is
// reported, either the session has ended for the right reason, or the kiosk on screen is
// alive, was the last one brought on screen, and a live standby waits beside it.
TEST(KioskSession, EveryInterleavingOfEndsLeavesALiveKioskOnScreenOrEndsTheSession) {
  const std::vector<Target> targets = {Target::kioskCrash, Target::kioskSim, Target::standby,
                                       Target::display};
  std::vector<std::vector<Step>> cases;
  for (const Target first : targets) {
    for (const Target second : targets) {
      for (const Target third : {Target::kioskCrash, Target::standby}) {
        for (const int reported : {0, 1, 2, 3, 4, 5, 6, 7}) {
          cases.push_back({{first, (reported & 1) != 0},
                           {second, (reported & 2) != 0},
                           {third, (reported & 4) != 0}});
        }
      }
    }
  }
  for (const std::vector<Step>& steps : cases) {
    for (const bool newestFirst : {false, true}) {
      SCOPED_TRACE(describe(steps, newestFirst));
      Session session;
      FakeSystem& system = session.system;
      std::optional<SessionEnd> end = session.supervisor.start();
      std::optional<SessionEnd> expected;
      for (const Step& step : steps) {
        if (end) {
          break;
        }
        session.clock += milliseconds(50);
        switch (step.target) {
          case Target::kioskCrash:
          case Target::kioskSim: {
            const bool sim = step.target == Target::kioskSim;
            const std::optional<ProcessId> kiosk = session.supervisor.kiosk();
            if (system.alive(kiosk)) {
              system.end(*kiosk, sim ? 0 : segfault);
              if (sim && !expected) {
                expected = SessionEnd::closedByStaff;
              }
            }
            break;
          }
          case Target::standby:
            if (system.alive(session.supervisor.standby())) {
              system.end(*session.supervisor.standby(), segfault);
            }
            break;
          case Target::display:
            system.end(xserver, 1);
            // The X server takes both kiosks with it.
            for (const auto pid : {session.supervisor.kiosk(), session.supervisor.standby()}) {
              if (system.alive(pid)) {
                system.end(*pid, 1);
              }
            }
            if (!expected) {
              expected = SessionEnd::displayEnded;
            }
            break;
        }
        if (step.reportNow) {
          end = system.reportAll(session.supervisor, newestFirst, session.clock);
        }
      }
      if (!end) {
        end = system.reportAll(session.supervisor, newestFirst, session.clock);
      }
      // Nothing in this table reaches five crashes in a minute.
      if (expected == SessionEnd::closedByStaff && end == SessionEnd::displayEnded) {
        // Sim, then the X server: whichever end was reported first decides.
        continue;
      }
      if (expected == SessionEnd::displayEnded && end == SessionEnd::closedByStaff) {
        continue;
      }
      EXPECT_EQ(end, expected);
      if (!end) {
        ASSERT_FALSE(system.shown.empty());
        EXPECT_TRUE(system.alive(session.supervisor.kiosk()));
        EXPECT_EQ(session.supervisor.kiosk(), system.shown.back());
        EXPECT_TRUE(system.alive(session.supervisor.standby()));
        EXPECT_NE(session.supervisor.standby(), session.supervisor.kiosk());
      }
    }
  }
}

TEST(KioskSession, AStandbyThatEndedUnreportedIsNotShownButReplaced) {
  Session session;
  session.supervisor.start();
  session.system.end(101, segfault);  // the standby, not yet reported
  session.system.end(100, segfault);  // then the kiosk on screen, reported first
  session.system.processes.at(100).life = Life::reported;
  EXPECT_EQ(session.supervisor.processEnded(100, segfault, session.clock), std::nullopt);
  EXPECT_EQ(session.system.log, (std::vector<std::string>{"kiosk 100", "standby 101", "show 101",
                                                          "kiosk 102", "standby 103"}));
  EXPECT_EQ(session.supervisor.kiosk(), 102);
  // The old standby's late report is of a process the session no longer knows.
  EXPECT_EQ(session.supervisor.processEnded(101, segfault, session.clock), std::nullopt);
  EXPECT_EQ(session.supervisor.kiosk(), 102);
  EXPECT_EQ(session.supervisor.standby(), 103);
}

// An update hands over to kiosks of the new release many times in a minute, and the
// kiosks it ends may end with any status, 0 included: none of it is a crash, nor staff
// closing the kiosk.
TEST(KioskSession, KiosksOfANewReleaseTakeOverWithoutCountingCrashes) {
  Session session;
  session.supervisor.start();
  for (int release = 0; release < 8; ++release) {
    const ProcessId oldKiosk = *session.supervisor.kiosk();
    const ProcessId oldStandby = *session.supervisor.standby();
    EXPECT_EQ(session.supervisor.renewStandby(), oldStandby);
    ASSERT_NE(session.supervisor.standby(), oldStandby);
    EXPECT_EQ(session.supervisor.processEnded(oldStandby, 143, session.clock), std::nullopt);
    const ProcessId renewed = *session.supervisor.standby();
    EXPECT_EQ(session.supervisor.handOverToStandby(), oldKiosk);
    EXPECT_EQ(session.supervisor.kiosk(), renewed);
    EXPECT_EQ(session.supervisor.processEnded(oldKiosk, release % 2 == 0 ? 0 : 143, session.clock),
              std::nullopt);
    EXPECT_EQ(session.supervisor.kiosk(), renewed);
    ASSERT_TRUE(session.supervisor.standby());
  }
  EXPECT_EQ(session.system.restarts, std::vector<std::uint64_t>(9, 0));
  // The crash rule still counts from nothing: four crashes do not end the session.
  for (int crash = 0; crash < 4; ++crash) {
    session.system.end(*session.supervisor.kiosk(), segfault);
    ASSERT_EQ(session.system.reportAll(session.supervisor, false, session.clock), std::nullopt);
  }
}

TEST(KioskSession, WithoutAStandbyToShowTheKioskOnScreenStays) {
  Session session;
  session.supervisor.start();
  session.system.end(101, segfault);  // the standby, its end not yet reported
  EXPECT_EQ(session.supervisor.handOverToStandby(), std::nullopt);
  EXPECT_EQ(session.supervisor.kiosk(), 100);
  EXPECT_EQ(session.supervisor.standby(), 102);
  EXPECT_EQ(session.system.shown, std::vector<ProcessId>{100});

  Session windows;
  windows.system.standbysCanStart = false;
  windows.supervisor.start();
  EXPECT_EQ(windows.supervisor.renewStandby(), std::nullopt);
  EXPECT_EQ(windows.supervisor.handOverToStandby(), std::nullopt);
  EXPECT_EQ(windows.supervisor.kiosk(), 100);
  EXPECT_EQ(windows.system.log, std::vector<std::string>{"kiosk 100"});
}

struct CrashLoopCase {
  const char* name;
  std::vector<milliseconds> crashTimes;  // since the start; the kiosk and standby alternate
  std::optional<int> givesUpAt;          // the crash (1-based) that ends the session
};

void PrintTo(const CrashLoopCase& row, std::ostream* out) {
  *out << row.name;
}

class CrashLoop : public testing::TestWithParam<CrashLoopCase> {};

// One rule on every platform: the 5th crash within 60 seconds ends the session, whether
// the kiosk on screen or the standby crashed.
TEST_P(CrashLoop, TheFifthCrashWithinAMinuteEndsTheSession) {
  const CrashLoopCase& row = GetParam();
  Session session;
  session.supervisor.start();
  std::optional<SessionEnd> end;
  int crash = 0;
  for (const milliseconds at : row.crashTimes) {
    ++crash;
    const std::optional<ProcessId> victim =
        crash % 2 == 1 ? session.supervisor.kiosk() : session.supervisor.standby();
    ASSERT_TRUE(victim);
    session.system.end(*victim, segfault);
    end = session.system.reportAll(session.supervisor, false, Clock::time_point{} + at);
    if (end) {
      break;
    }
  }
  if (!row.givesUpAt) {
    EXPECT_EQ(end, std::nullopt);
    return;
  }
  EXPECT_EQ(end, SessionEnd::crashLoop);
  EXPECT_EQ(crash, *row.givesUpAt);
  EXPECT_EQ(session.supervisor.reason(),
            "the kiosk ended with status 139, the 5th time within 60 seconds; giving up");
}

INSTANTIATE_TEST_SUITE_P(
    KioskSession, CrashLoop,
    testing::Values(CrashLoopCase{"FiveAtOnce", std::vector<milliseconds>(8, milliseconds(0)), 5},
                    CrashLoopCase{"FiveWithinTheMinute",
                                  {seconds(0), seconds(10), seconds(20), seconds(30), seconds(59)},
                                  5},
                    CrashLoopCase{"FourThenAMinuteLater",
                                  {seconds(0), seconds(1), seconds(2), seconds(3), seconds(60)},
                                  std::nullopt}),
    [](const testing::TestParamInfo<CrashLoopCase>& row) { return std::string(row.param.name); });

TEST(KioskSession, CrashesSpreadOverTimeNeverEndTheSession) {
  Session session;
  session.supervisor.start();
  for (int crash = 0; crash < 50; ++crash) {
    session.system.end(*session.supervisor.kiosk(), segfault);
    ASSERT_EQ(session.system.reportAll(session.supervisor, false,
                                       Clock::time_point{} + seconds(20) * crash),
              std::nullopt);
  }
  EXPECT_EQ(session.system.restarts.back(), 50u);
}

TEST(KioskSession, StaffClosingTheKioskEndsTheSession) {
  Session session;
  session.supervisor.start();
  session.system.end(100, 0);
  EXPECT_EQ(session.system.reportAll(session.supervisor, false, session.clock),
            SessionEnd::closedByStaff);
}

TEST(KioskSession, TheXServerEndingFailsTheSessionWithItsReason) {
  Session session;
  session.supervisor.start();
  EXPECT_EQ(session.supervisor.processEnded(xserver, 134, session.clock), SessionEnd::displayEnded);
  EXPECT_EQ(session.supervisor.reason(), "the X server (Xorg) ended with status 134");
}

// Windows keeps no standby: a crashed kiosk is started again.
TEST(KioskSession, WithoutAStandbyACrashedKioskIsStartedAgain) {
  Session session;
  session.system.standbysCanStart = false;
  session.supervisor.start();
  session.system.end(100, 1);
  EXPECT_EQ(session.system.reportAll(session.supervisor, false, session.clock), std::nullopt);
  EXPECT_EQ(session.system.log, (std::vector<std::string>{"kiosk 100", "kiosk 101"}));
  EXPECT_EQ(session.system.shown, (std::vector<ProcessId>{100, 101}));
  EXPECT_EQ(session.system.restarts, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(session.system.lines,
            std::vector<std::string>{"the kiosk ended with status 1; starting it again"});
}

TEST(KioskSession, AKioskThatCannotStartEndsTheSession) {
  Session session;
  session.system.kiosksThatCanStart = 0;
  EXPECT_EQ(session.supervisor.start(), SessionEnd::cannotStart);
  EXPECT_EQ(session.supervisor.reason(), "the kiosk could not be started");
}

}  // namespace
}  // namespace varnok::session
