// varnok-session.exe: started at the logon of the kiosk account, it starts varnok.exe from
// its own folder and starts it again after a crash. The kiosk's own Esc and "Sim" end
// the session; a kiosk that crashes more than 5 times within a minute is given up, with a
// line in the kiosk's log.
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include "supervisor.h"
#include "varnok/log.h"
#include "varnok/platform.h"

namespace {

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

// Starts the kiosk and waits for its exit status; -1 when it cannot be started.
long runKiosk(const std::filesystem::path& exe, HANDLE job) {
  std::wstring commandLine = L"\"" + exe.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const std::wstring folder = exe.parent_path().wstring();
  if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &startup, &process)) {
    return -1;
  }
  if (job != nullptr) {
    AssignProcessToJobObject(job, process.hProcess);
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  // Exception codes such as 0xC0000005 do not fit a long's sign: a crash is 1.
  return status == 0 ? 0 : 1;
}

void logQuietly(std::u16string_view message) {
  try {
    varnok::LogError(message);
  } catch (const varnok::InputOutputError&) {
    // Nobody is at the kiosk to read a message box at logon; the exit status remains.
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  std::filesystem::path kiosk;
  try {
    kiosk = varnok::executableDir() / "varnok.exe";
  } catch (const std::exception&) {
    return 2;
  }
  // A crash ends the kiosk at once, with no error report window waiting for someone to
  // close it: the kiosk inherits this mode.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  HANDLE job = makeKioskJob();
  const varnok::session::SessionEnd end = varnok::session::runSession(
      {}, [&] { return runKiosk(kiosk, job); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [] { return std::chrono::steady_clock::now(); });
  switch (end) {
    case varnok::session::SessionEnd::closedByStaff:
      return 0;
    case varnok::session::SessionEnd::crashLoop:
      logQuietly(
          u"varnok-session: o quiosque falhou mais de 5 vezes em 1 minuto e não será reiniciado");
      return 3;
    case varnok::session::SessionEnd::cannotStart:
      logQuietly(u"varnok-session: não foi possível iniciar varnok.exe");
      return 4;
  }
  return 1;
}
