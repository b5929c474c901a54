// varnok-session.exe: started at the logon of the kiosk account, it starts varnok.exe from
// its own folder and starts it again after a crash (supervisor.h). The kiosk's own Esc and
// "Sim" end the session; a kiosk that keeps crashing is given up, with a line in the
// kiosk's log.
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>

#include "restart_metrics.h"
#include "supervisor.h"
#include "varnok/log.h"
#include "varnok/platform.h"
#include "varnok/utf.h"

namespace {

using varnok::session::ProcessId;

// A job that ends the kiosk with the session: nothing runs on when the session is ended.
HANDLE makeKioskJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job != nullptr) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  return job;
}

// Windows keeps no standby kiosk: varnok.exe starts in well under the time a crash takes
// to be noticed by a customer there. The session's own arguments go to every kiosk it
// starts (a measurement's --report-first-paint, for instance).
class WindowsKiosks final : public varnok::session::KioskStarter {
 public:
  WindowsKiosks(std::filesystem::path exe, std::wstring arguments, HANDLE job,
                varnok::session::RestartMetrics& metrics)
      : exe_(std::move(exe)), arguments_(std::move(arguments)), job_(job), metrics_(metrics) {}

  std::optional<ProcessId> startKiosk() override {
    std::wstring commandLine = L"\"" + exe_.wstring() + L"\"";
    if (!arguments_.empty()) commandLine += L" " + arguments_;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const std::wstring folder = exe_.parent_path().wstring();
    if (!CreateProcessW(exe_.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.c_str(), &startup, &process)) {
      return std::nullopt;
    }
    if (job_ != nullptr) {
      AssignProcessToJobObject(job_, process.hProcess);
    }
    CloseHandle(process.hThread);
    kiosk_ = process.hProcess;
    return process.dwProcessId;
  }
  std::optional<ProcessId> startStandby() override { return std::nullopt; }
  bool showStandby(ProcessId) override { return false; }
  void onScreen(ProcessId, std::uint64_t restarts) override { metrics_.publish(restarts); }
  void say(std::string_view) override {}

  // Waits for the kiosk to end; its id and its status (any exception code is a crash).
  std::pair<ProcessId, int> waitForKiosk() {
    WaitForSingleObject(kiosk_, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(kiosk_, &status);
    const ProcessId id = GetProcessId(kiosk_);
    CloseHandle(kiosk_);
    kiosk_ = nullptr;
    // Exception codes such as 0xC0000005 do not fit an int's sign: a crash is 1.
    return {id, status == 0 ? 0 : 1};
  }

 private:
  std::filesystem::path exe_;
  std::wstring arguments_;
  HANDLE job_;
  HANDLE kiosk_ = nullptr;
  varnok::session::RestartMetrics& metrics_;
};

void logQuietly(std::u16string_view message) {
  try {
    varnok::LogError(message);
  } catch (const varnok::InputOutputError&) {
    // Nobody is at the kiosk to read a message box at logon; the exit status remains.
  }
}

std::u16string ascii(const std::string& text) {
  return {text.begin(), text.end()};
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR arguments, int) {
  std::filesystem::path kiosk;
  try {
    kiosk = varnok::executableDir() / "varnok.exe";
  } catch (const std::exception&) {
    return 2;
  }
  // A crash ends the kiosk at once, with no error report window waiting for someone to
  // close it: the kiosk inherits this mode.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  varnok::session::RestartMetrics metrics =
      varnok::session::RestartMetrics::forThisKiosk([](const std::string& message) {
        logQuietly(u"varnok-session: " + varnok::json::FromUtf8(message));
      });
  WindowsKiosks kiosks(kiosk, arguments != nullptr ? arguments : L"", makeKioskJob(), metrics);
  const varnok::session::SessionRules rules;
  varnok::session::Supervisor supervisor(rules, kiosks);
  std::optional<varnok::session::SessionEnd> end = supervisor.start();
  while (!end) {
    const auto [id, status] = kiosks.waitForKiosk();
    end = supervisor.processEnded(id, status, varnok::session::Clock::now());
  }
  switch (*end) {
    case varnok::session::SessionEnd::closedByStaff:
      return 0;
    case varnok::session::SessionEnd::crashLoop: {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(rules.crashWindow);
      logQuietly(u"varnok-session: o quiosque falhou " + ascii(std::to_string(rules.crashLimit)) +
                 u" vezes em " + ascii(std::to_string(seconds.count())) +
                 u" segundos e não será reiniciado");
      return 3;
    }
    case varnok::session::SessionEnd::cannotStart:
    case varnok::session::SessionEnd::displayEnded:
      logQuietly(u"varnok-session: não foi possível iniciar varnok.exe");
      return 4;
  }
  return 1;
}
