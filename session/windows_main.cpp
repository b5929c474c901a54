// varnok-session.exe: started at the logon of the kiosk account, it starts varnok.exe from
// its own folder and starts it again after a crash (supervisor.h). The kiosk's own Esc and
// "Sim" end the session; a kiosk that keeps crashing is given up, with a line in the
// kiosk's log.
//
// An upgrade by the installer (msiexec /i of a newer MSI, silent or not) goes through the
// session, because the installer cannot replace programs that run:
//   1. before it validates the files, the installer runs the installed
//      `varnok-session.exe --installer-stop`, which asks the running session to step aside
//      and waits until it has;
//   2. the session copies itself into the account's temporary folder as a relay, ends the
//      kiosk and exits;
//   3. after the installation the installer runs the new `varnok-session.exe
//      --installer-done`; the relay, which waited for it, starts the new session in the
//      same logon session with the same arguments, and that session the new kiosk.
// The relay runs as the kiosk account, in its logon session: an installer that runs as
// SYSTEM (a deployment tool) could not start a program there itself.
#include <windows.h>
// sddl.h needs the declarations of windows.h before it.
#include <sddl.h>

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "restart_metrics.h"
#include "supervisor.h"
#include "varnok/log.h"
#include "varnok/platform.h"
#include "varnok/utf.h"

namespace {

using varnok::session::ProcessId;

// Named in the Global namespace: the installer may run in another logon session (a
// deployment tool's, as SYSTEM) than the kiosk account's.
// Held by the running session for its whole life; abandoned when it exits.
constexpr wchar_t kSessionMutex[] = L"Global\\Varnok.Session";
// Set by the installer: the session is to step aside for an upgrade.
constexpr wchar_t kStopEvent[] = L"Global\\Varnok.Session.StopForInstaller";
// Set by the installer once the new programs are in: the relay starts the new session.
constexpr wchar_t kDoneEvent[] = L"Global\\Varnok.Session.InstallerDone";
constexpr std::wstring_view kRelayArgument = L"--upgrade-relay ";
// The relay's copy; one file, overwritten by each upgrade and deleted by the next session.
constexpr wchar_t kRelayFile[] = L"varnok-session-upgrade.exe";
// How long the installer waits for the session to step aside, and the relay for the
// installer (an installation that failed and was rolled back never says it is done).
constexpr DWORD kStepAsideMs = 30000;
constexpr DWORD kInstallerMs = 10 * 60 * 1000;
// The exit status of a kiosk ended for an upgrade.
constexpr UINT kEndedForUpgrade = 0xCA11;

// SYSTEM, the administrators and the interactive users (the kiosk account) may signal and
// wait on the session's objects; nobody else, so that no service account can stop the kiosk.
class ObjectSecurity {
 public:
  explicit ObjectSecurity(bool inheritable) {
    attributes_.nLength = sizeof attributes_;
    attributes_.bInheritHandle = inheritable ? TRUE : FALSE;
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;IU)", SDDL_REVISION_1, &descriptor_, nullptr)) {
      attributes_.lpSecurityDescriptor = descriptor_;
    }
  }
  ~ObjectSecurity() { LocalFree(descriptor_); }
  ObjectSecurity(const ObjectSecurity&) = delete;
  ObjectSecurity& operator=(const ObjectSecurity&) = delete;
  SECURITY_ATTRIBUTES* get() { return &attributes_; }

 private:
  SECURITY_ATTRIBUTES attributes_{};
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// A kernel handle closed when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE handle = nullptr) : handle_(handle) {}
  ~Handle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  HANDLE handle_;
};

std::filesystem::path runningProgram() {
  std::wstring path(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  path.resize(length < path.size() ? length : 0);
  return path;
}

std::filesystem::path relayPath() {
  wchar_t folder[MAX_PATH + 1] = {};
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return {};
  return std::filesystem::path(folder) / kRelayFile;
}

// Starts a program with its folder as the working folder; its process handle, or none.
Handle startProgram(const std::filesystem::path& program, std::wstring_view arguments,
                    bool inheritHandles) {
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  if (!arguments.empty()) commandLine += L" " + std::wstring(arguments);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const std::wstring folder = program.parent_path().wstring();
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                      inheritHandles ? TRUE : FALSE, 0, nullptr, folder.c_str(), &startup,
                      &process)) {
    return Handle();
  }
  CloseHandle(process.hThread);
  return Handle(process.hProcess);
}

// `varnok-session.exe --installer-stop`, run by the installer before it replaces the
// programs: 0 when no session runs or the running one has stepped aside, 1 when it has
// not within kStepAsideMs.
int stopForInstaller() {
  const Handle stop(OpenEventW(EVENT_MODIFY_STATE, FALSE, kStopEvent));
  if (!stop) return 0;
  const Handle session(OpenMutexW(SYNCHRONIZE, FALSE, kSessionMutex));
  SetEvent(stop.get());
  if (!session) return 0;
  const DWORD waited = WaitForSingleObject(session.get(), kStepAsideMs);
  if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) return 1;
  ReleaseMutex(session.get());
  return 0;
}

// `varnok-session.exe --installer-done`, run by the installer when the programs are in.
int installerDone() {
  const Handle done(OpenEventW(EVENT_MODIFY_STATE, FALSE, kDoneEvent));
  if (done) SetEvent(done.get());
  return 0;
}

// The relay: `--upgrade-relay HANDLE "FOLDER" ARGUMENTS`, where HANDLE is the inherited
// installer-done event. Waits for it, then starts FOLDER's session with ARGUMENTS.
int relay(std::wstring_view arguments) {
  arguments.remove_prefix(kRelayArgument.size());
  wchar_t* end = nullptr;
  const std::wstring handleText(arguments.substr(0, arguments.find(L' ')));
  const unsigned long long handle = std::wcstoull(handleText.c_str(), &end, 10);
  arguments.remove_prefix(handleText.size());
  if (handleText.empty() || *end != L'\0' || arguments.substr(0, 2) != L" \"") return 2;
  arguments.remove_prefix(2);
  const std::size_t quote = arguments.find(L'"');
  if (quote == std::wstring_view::npos) return 2;
  const std::filesystem::path folder(arguments.substr(0, quote));
  arguments.remove_prefix(quote + 1);
  if (!arguments.empty() && arguments.front() == L' ') arguments.remove_prefix(1);

  const Handle done(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
  // Past the time-out the installation has failed or stopped; the session of the folder,
  // old or new, comes back all the same.
  WaitForSingleObject(done.get(), kInstallerMs);
  return startProgram(folder / "varnok-session.exe", arguments, false) ? 0 : 4;
}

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
    Handle process = startProgram(exe_, arguments_, false);
    if (!process) return std::nullopt;
    if (job_ != nullptr) {
      AssignProcessToJobObject(job_, process.get());
    }
    kiosk_ = process.release();
    return GetProcessId(kiosk_);
  }
  std::optional<ProcessId> startStandby() override { return std::nullopt; }
  bool showStandby(ProcessId) override { return false; }
  void onScreen(ProcessId, std::uint64_t restarts) override { metrics_.publish(restarts); }
  void say(std::string_view) override {}

  // Waits for the kiosk to end, or for `interruption` to be set (then nullopt); the
  // kiosk's id and its status (any exception code is a crash).
  std::optional<std::pair<ProcessId, int>> waitForKiosk(HANDLE interruption) {
    const HANDLE events[] = {kiosk_, interruption};
    const DWORD count = interruption != nullptr ? 2 : 1;
    if (WaitForMultipleObjects(count, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      return std::nullopt;
    }
    DWORD status = 1;
    GetExitCodeProcess(kiosk_, &status);
    const ProcessId id = GetProcessId(kiosk_);
    CloseHandle(kiosk_);
    kiosk_ = nullptr;
    // Exception codes such as 0xC0000005 do not fit an int's sign: a crash is 1.
    return std::pair<ProcessId, int>{id, status == 0 ? 0 : 1};
  }

  // Ends the kiosk on screen and waits until it has ended.
  void endKiosk() {
    if (kiosk_ == nullptr) return;
    TerminateProcess(kiosk_, kEndedForUpgrade);
    WaitForSingleObject(kiosk_, INFINITE);
    CloseHandle(kiosk_);
    kiosk_ = nullptr;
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

// The session steps aside for the installer: a copy of this program in the temporary
// folder is left to wait for the installer and to start the new session. False when it
// could not be started.
bool startRelay(const std::wstring& arguments) {
  const std::filesystem::path relay = relayPath();
  const std::filesystem::path self = runningProgram();
  if (relay.empty() || self.empty() || !CopyFileW(self.c_str(), relay.c_str(), FALSE)) {
    return false;
  }
  ObjectSecurity inheritable(true);
  const Handle done(CreateEventW(inheritable.get(), TRUE, FALSE, kDoneEvent));
  if (!done) return false;
  // A relay of an earlier upgrade that still waits may have left it set.
  ResetEvent(done.get());
  std::wstring relayArguments(kRelayArgument);
  relayArguments += std::to_wstring(reinterpret_cast<std::uintptr_t>(done.get()));
  relayArguments += L" \"" + self.parent_path().wstring() + L"\"";
  if (!arguments.empty()) relayArguments += L" " + arguments;
  return static_cast<bool>(startProgram(relay, relayArguments, true));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandArguments, int) {
  const std::wstring arguments = commandArguments != nullptr ? commandArguments : L"";
  if (arguments == L"--installer-stop") return stopForInstaller();
  if (arguments == L"--installer-done") return installerDone();
  if (arguments.starts_with(kRelayArgument)) return relay(arguments);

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
  // Another session of the machine may hold the mutex already; the installer then waits
  // for that one alone.
  ObjectSecurity security(false);
  const Handle running(CreateMutexW(security.get(), FALSE, kSessionMutex));
  if (running) WaitForSingleObject(running.get(), 0);
  const Handle stop(CreateEventW(security.get(), FALSE, FALSE, kStopEvent));

  WindowsKiosks kiosks(kiosk, arguments, makeKioskJob(), metrics);
  const varnok::session::SessionRules rules;
  varnok::session::Supervisor supervisor(rules, kiosks);
  std::optional<varnok::session::SessionEnd> end = supervisor.start();
  // The relay that started this session after an upgrade has ended by now.
  if (const std::filesystem::path relayCopy = relayPath(); !relayCopy.empty()) {
    DeleteFileW(relayCopy.c_str());
  }
  while (!end) {
    const auto ended = kiosks.waitForKiosk(stop.get());
    if (!ended) {
      if (!startRelay(arguments)) {
        logQuietly(
            u"varnok-session: não foi possível aguardar o fim da atualização; "
            u"o quiosque não será reiniciado");
      }
      kiosks.endKiosk();
      return 0;
    }
    end = supervisor.processEnded(ended->first, ended->second, varnok::session::Clock::now());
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
