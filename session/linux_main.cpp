// varnok-session: the kiosk session on Linux. One X server with the kiosk as its only
// client, no window manager, no screen saver or power saving and no mouse cursor; the
// supervisor keeps a kiosk on screen (see supervisor.h).
//
//   varnok-session [--xvfb]
//   varnok-session --ended
//
// --xvfb, or VARNOK_SESSION_XSERVER=xvfb, runs the session on a virtual screen (Xvfb,
// VARNOK_SESSION_SCREEN sets its size) in place of the real X server on the first
// virtual terminal; the tests use it. The first line on standard output names the display
// and its authority file; each kiosk that comes on screen prints "varnok-session: kiosk
// on screen (pid N)", and its number is in kiosk.pid of the runtime folder
// (/run/varnok-kiosk under the service). A failed session writes its reason to the file
// "reason" there.
//
// --ended, run by the service after the session has ended, starts a login prompt on tty1
// for staff after "Sim", and after a session that failed prints its last reason and the X
// server's errors again, so that they also stand under the service (journalctl -u
// varnok-kiosk).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "restart_metrics.h"
#include "supervisor.h"
#include "varnok/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using varnok::session::Clock;
using varnok::session::ProcessId;
using varnok::session::SessionEnd;

constexpr int failed = 1;

void say(const std::string& line) {
  std::cerr << "varnok-session: " << line << std::endl;
}

std::string environment(const char* name, std::string fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

// The status a POSIX shell gives a process: 128 + N for one ended by signal N.
int shellStatus(int waitStatus) {
  return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : WEXITSTATUS(waitStatus);
}

// Starts a program with the signals the session handles itself set back to their
// defaults; `stdinFd` and `fd3` become its descriptors 0 and 3 when set. Every other
// descriptor of the session is close-on-exec.
std::optional<pid_t> spawn(const std::vector<std::string>& command, int stdinFd = -1,
                           int fd3 = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  }
  if (fd3 >= 0) {
    posix_spawn_file_actions_adddup2(&actions, fd3, 3);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGPIPE}) {
    sigaddset(&handled, signal);
  }
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &handled);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  for (const std::string& word : command) {
    argv.push_back(const_cast<char*>(word.c_str()));
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return pid;
}

// Runs a short helper program (xauth, systemctl) to its end; its shell status, or -1.
int runToEnd(const std::vector<std::string>& command) {
  const std::optional<pid_t> pid = spawn(command);
  if (!pid) {
    return -1;
  }
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return shellStatus(status);
}

// The session's files are its own, but are read with bounds all the same.
std::string readBounded(const fs::path& file, std::size_t limit) {
  std::ifstream in(file, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return text;
}

// Replaces a file whole: readers never see half of it.
bool writeFile(const fs::path& file, const std::string& text) {
  const fs::path part = file.string() + ".new";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      return false;
    }
  }
  std::error_code error;
  fs::rename(part, file, error);
  return !error;
}

// Xorg's errors, as "(EE)" lines; it first tries drivers that are not installed before
// it settles on one, and those are not errors.
std::vector<std::string> xorgErrors(const std::string& log) {
  std::vector<std::string> errors;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) {
      end = log.size();
    }
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    const std::size_t stamp = line.find("] (EE)");
    if (line.starts_with('[') && stamp != std::string::npos &&
        line.find_first_not_of(" 0123456789.", 1) == stamp &&
        line.find("Failed to load module") == std::string::npos) {
      errors.push_back(line.substr(0, 300));
    }
  }
  if (errors.size() > 10) {
    errors.erase(errors.begin(), errors.end() - 10);
  }
  return errors;
}

int reportEnded() {
  const std::string result = environment("SERVICE_RESULT", "success");
  // Closed with "Sim" (a stop or restart by systemd ends with 143).
  if (result == "success" && environment("EXIT_CODE") == "exited" &&
      environment("EXIT_STATUS") == "0") {
    runToEnd({"systemctl", "--no-block", "start", "getty@tty1.service"});
    return 0;
  }
  if (result == "success") {
    return 0;
  }
  if (const std::string runtime = environment("RUNTIME_DIRECTORY"); !runtime.empty()) {
    const std::string reason = readBounded(fs::path(runtime) / "reason", 1000);
    if (!reason.empty()) {
      std::cout << reason.substr(0, reason.find('\n')) << '\n';
    }
  }
  if (const std::string logs = environment("LOGS_DIRECTORY"); !logs.empty()) {
    for (const std::string& error : xorgErrors(readBounded(fs::path(logs) / "Xorg.log", 1000000))) {
      std::cout << "Xorg: " << error << '\n';
    }
  }
  return 0;
}

// The session's runtime folder: the service's, or a private one of our own outside it.
struct RuntimeFolder {
  fs::path path;
  bool own = false;

  ~RuntimeFolder() {
    if (own) {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  }
};

// Fails the session with a reason, in its log and in the runtime folder's "reason".
int fail(const fs::path& runtime, const std::string& reason) {
  say(reason);
  writeFile(runtime / "reason", "varnok-session: " + reason + "\n");
  return failed;
}

std::string randomCookie() {
  std::array<unsigned char, 16> bytes{};
  if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return {};
  }
  std::string hex;
  for (const unsigned char byte : bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

// The kiosks of the session: started, told and ended with the operating system's calls.
class LinuxKiosks final : public varnok::session::KioskStarter {
 public:
  LinuxKiosks(fs::path program, fs::path pidFile, varnok::session::RestartMetrics& metrics)
      : program_(std::move(program)), pidFile_(std::move(pidFile)), metrics_(metrics) {}
  ~LinuxKiosks() override {
    for (const auto& [pid, fd] : waiting_) {
      close(fd);
    }
  }

  std::optional<ProcessId> startKiosk() override { return spawn({program_.string()}); }

  // It reads its word from a pipe whose other end only the session holds; the end of the
  // session's end ends it unseen.
  std::optional<ProcessId> startStandby() override {
    std::array<int, 2> pipe{};
    if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    const std::optional<pid_t> pid = spawn({program_.string(), "--standby"}, pipe[0]);
    close(pipe[0]);
    if (!pid) {
      close(pipe[1]);
      return std::nullopt;
    }
    waiting_[*pid] = pipe[1];
    return *pid;
  }

  bool showStandby(ProcessId standby) override {
    const auto waiting = waiting_.find(standby);
    if (waiting == waiting_.end()) {
      return false;
    }
    const bool told = write(waiting->second, "\n", 1) == 1;
    close(waiting->second);
    waiting_.erase(waiting);
    if (!told) {
      // It stopped reading: it ended a moment ago, or soon will.
      kill(static_cast<pid_t>(standby), SIGKILL);
    }
    return told;
  }

  void onScreen(ProcessId kiosk, std::uint64_t restarts) override {
    writeFile(pidFile_, std::to_string(kiosk) + "\n");
    std::cout << "varnok-session: kiosk on screen (pid " << kiosk << ")" << std::endl;
    metrics_.publish(restarts);
  }

  void say(std::string_view line) override { ::say(std::string(line)); }

  // A process of the session ended: a standby's pipe goes with it.
  void ended(ProcessId process) {
    if (const auto waiting = waiting_.find(process); waiting != waiting_.end()) {
      close(waiting->second);
      waiting_.erase(waiting);
    }
    retired_.erase(process);
  }

  // Ends a kiosk the supervisor gave up for one of a new release. It is still a child of
  // the session, not yet reaped, so its number is still its own.
  void retire(ProcessId process) {
    kill(static_cast<pid_t>(process), SIGTERM);
    retired_.insert(process);
  }
  const std::set<ProcessId>& retired() const { return retired_; }

 private:
  fs::path program_;
  fs::path pidFile_;
  varnok::session::RestartMetrics& metrics_;
  std::map<ProcessId, int> waiting_;
  std::set<ProcessId> retired_;
};

// The processes still running when the session ends are asked to end, then made to.
void stopAll(const std::vector<ProcessId>& processes) {
  for (const ProcessId pid : processes) {
    kill(static_cast<pid_t>(pid), SIGTERM);
  }
  for (const ProcessId pid : processes) {
    // Once reaped, its number may be another process's: it is never signalled again.
    bool reaped = false;
    for (int tries = 0; tries < 50 && !reaped; ++tries) {
      reaped = waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG) != 0;
      if (!reaped) {
        usleep(100000);
      }
    }
    if (!reaped) {
      kill(static_cast<pid_t>(pid), SIGKILL);
      waitpid(static_cast<pid_t>(pid), nullptr, 0);
    }
  }
}

struct Ended {
  ProcessId pid;
  int status;
};

// Every child that has ended, reaped: none is missed, whatever the order.
std::vector<Ended> reapEnded() {
  std::vector<Ended> ended;
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
    ended.push_back({pid, shellStatus(status)});
  }
  return ended;
}

// Waits for the next signal the session handles; -1 when the wait itself fails.
int nextSignal(int signals, int timeoutMs = -1) {
  pollfd waiting{signals, POLLIN, 0};
  const int ready = poll(&waiting, 1, timeoutMs);
  if (ready == 0) {
    return 0;
  }
  signalfd_siginfo info{};
  if (ready < 0 || read(signals, &info, sizeof info) != sizeof info) {
    return errno == EINTR ? 0 : -1;
  }
  return static_cast<int>(info.ssi_signo);
}

// The kiosk program beside the session's own.
fs::path kioskProgram() {
  return varnok::executableDir() / "varnok";
}

struct XServer {
  std::string name;
  std::vector<std::string> command;
};

XServer xServerFor(const std::string& kind, const fs::path& runtime) {
  if (kind == "xvfb") {
    return {"Xvfb",
            {"Xvfb", "-screen", "0", environment("VARNOK_SESSION_SCREEN", "1280x800x24"),
             "-nolisten", "tcp", "-nocursor", "-s", "0"}};
  }
  // The kiosk's user has no home: the X server's log goes to the service's log folder
  // (the runtime folder outside the service), replaced at each start.
  // /etc/X11/varnok-kiosk.conf keeps the screen on the kiosk (no VT switching) and lit.
  const fs::path logs = environment("LOGS_DIRECTORY", runtime.string());
  return {"Xorg",
          {"Xorg", "vt1", "-keeptty", "-novtswitch", "-nolisten", "tcp", "-nocursor", "-s", "0",
           "-dpms", "-background", "none", "-config", "varnok-kiosk.conf", "-logfile",
           (logs / "Xorg.log").string()}};
}

class Session {
 public:
  Session(RuntimeFolder& runtime, int signals) : runtime_(runtime), signals_(signals) {}
  ~Session() { stopAll(running()); }

  int run(const std::string& xserverKind);

 private:
  int startXServer(const XServer& xserver);
  std::optional<int> superviseUntilEnd();
  std::vector<ProcessId> running() const;

  RuntimeFolder& runtime_;
  int signals_;
  std::optional<pid_t> xserver_;
  std::optional<varnok::session::Supervisor> supervisor_;
  std::optional<varnok::session::RestartMetrics> metrics_;
  std::optional<LinuxKiosks> kiosks_;
};

std::vector<ProcessId> Session::running() const {
  std::vector<ProcessId> processes;
  if (supervisor_) {
    for (const auto process : {supervisor_->kiosk(), supervisor_->standby()}) {
      if (process) {
        processes.push_back(*process);
      }
    }
  }
  if (kiosks_) {
    processes.insert(processes.end(), kiosks_->retired().begin(), kiosks_->retired().end());
  }
  if (xserver_) {
    processes.push_back(*xserver_);
  }
  return processes;
}

// Starts the X server on a free display, which it names once it accepts clients; only
// clients that hold the session's cookie may connect to it.
int Session::startXServer(const XServer& xserver) {
  const fs::path authority = runtime_.path / "Xauthority";
  const std::string cookie = randomCookie();
  const int file = open(authority.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file < 0 || cookie.empty()) {
    return fail(runtime_.path, "cannot write " + authority.string());
  }
  close(file);
  setenv("XAUTHORITY", authority.c_str(), 1);
  if (runToEnd({"xauth", "-q", "-f", authority.string(), "add", ":0", ".", cookie}) != 0) {
    return fail(runtime_.path, "cannot write the display cookie");
  }

  std::array<int, 2> pipe{};
  if (pipe2(pipe.data(), O_CLOEXEC) != 0) {
    return fail(runtime_.path, "cannot start the X server (" + xserver.name + ")");
  }
  std::vector<std::string> command = xserver.command;
  for (const char* word : {"-auth", authority.c_str(), "-displayfd", "3"}) {
    command.emplace_back(word);
  }
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  xserver_ = spawn(command, devNull, pipe[1]);
  close(devNull);
  close(pipe[1]);
  if (!xserver_) {
    close(pipe[0]);
    return fail(runtime_.path, xserver.name + " is not installed");
  }

  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (number.empty() || number.back() != '\n') {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    std::array<pollfd, 2> waiting{{{pipe[0], POLLIN, 0}, {signals_, POLLIN, 0}}};
    if (left.count() <= 0 ||
        poll(waiting.data(), waiting.size(), static_cast<int>(left.count())) == 0) {
      close(pipe[0]);
      return fail(runtime_.path,
                  "the X server (" + xserver.name + ") did not accept clients within 10 seconds");
    }
    if (waiting[1].revents != 0 && nextSignal(signals_) != SIGCHLD) {
      close(pipe[0]);
      return 143;
    }
    int status = 0;
    if (waitpid(*xserver_, &status, WNOHANG) == *xserver_) {
      xserver_.reset();
      close(pipe[0]);
      return fail(runtime_.path, "the X server (" + xserver.name +
                                     ") could not start (exit status " +
                                     std::to_string(shellStatus(status)) + ")");
    }
    if (waiting[0].revents != 0) {
      char chunk[16];
      const ssize_t got = read(pipe[0], chunk, sizeof chunk);
      if (got > 0 && number.size() < 16) {
        number.append(chunk, static_cast<std::size_t>(got));
      }
    }
  }
  close(pipe[0]);
  number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    return fail(runtime_.path, "the X server (" + xserver.name + ") named no display");
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  if (runToEnd({"xauth", "-q", "-f", authority.string(), "add", display, ".", cookie}) != 0) {
    return fail(runtime_.path, "cannot write the display cookie");
  }
  std::cout << "varnok-session: display " << display << ", authority " << authority.string()
            << std::endl;
  return 0;
}

int Session::run(const std::string& xserverKind) {
  if (xserverKind != "xorg" && xserverKind != "xvfb") {
    return fail(runtime_.path, "VARNOK_SESSION_XSERVER is xorg or xvfb, not " + xserverKind);
  }
  const XServer xserver = xServerFor(xserverKind, runtime_.path);
  if (const int status = startXServer(xserver); status != 0) {
    return status;
  }
  // The kiosk draws its widgets without OpenGL: Qt need not load the GL drivers.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);

  metrics_.emplace(varnok::session::RestartMetrics::forThisKiosk(
      [](const std::string& message) { say("cannot publish its metrics: " + message); }));
  kiosks_.emplace(kioskProgram(), runtime_.path / "kiosk.pid", *metrics_);
  supervisor_.emplace(varnok::session::SessionRules{}, *kiosks_);
  supervisor_->watchDisplay(*xserver_, xserver.name);
  std::optional<SessionEnd> end = supervisor_->start();
  while (!end) {
    const int signal = nextSignal(signals_);
    if (signal == SIGTERM || signal == SIGINT) {
      return 128 + signal;
    }
    if (signal < 0) {
      return fail(runtime_.path,
                  std::string("cannot wait for the kiosks: ") + std::strerror(errno));
    }
    if (signal == SIGUSR1 || signal == SIGUSR2) {
      const std::optional<ProcessId> retired =
          signal == SIGUSR1 ? supervisor_->renewStandby() : supervisor_->handOverToStandby();
      if (retired) {
        kiosks_->retire(*retired);
      }
      continue;
    }
    std::vector<Ended> ended = reapEnded();
    // An X server that ended takes its kiosks with it: its end is the reason.
    std::stable_partition(ended.begin(), ended.end(),
                          [this](const Ended& e) { return e.pid == xserver_; });
    for (const Ended& e : ended) {
      if (e.pid == xserver_) {
        xserver_.reset();
      }
      kiosks_->ended(e.pid);
      end = supervisor_->processEnded(e.pid, e.status, Clock::now());
      if (end) {
        break;
      }
    }
  }
  if (*end == SessionEnd::closedByStaff) {
    return 0;
  }
  writeFile(runtime_.path / "reason", "varnok-session: " + supervisor_->reason() + "\n");
  return failed;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::string xserver = environment("VARNOK_SESSION_XSERVER", "xorg");
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--xvfb") {
      xserver = "xvfb";
    } else if (arg == "--ended") {
      return reportEnded();
    } else {
      std::cerr << "usage: varnok-session [--xvfb | --ended]\n";
      return 2;
    }
  }

  RuntimeFolder runtime;
  if (const std::string service = environment("RUNTIME_DIRECTORY"); !service.empty()) {
    runtime.path = service;
  } else {
    std::string pattern = environment("TMPDIR", "/tmp") + "/varnok-session.XXXXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      say("cannot make a runtime folder");
      return failed;
    }
    runtime.path = pattern;
    runtime.own = true;
  }
  std::error_code ignored;
  fs::remove(runtime.path / "reason", ignored);

  // Qt and fontconfig keep their runtime files and caches in folders of the session (or
  // of the service: its cache folder keeps the font cache across starts), never in a home.
  const fs::path cache = environment("CACHE_DIRECTORY", (runtime.path / "cache").string());
  setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (runtime.path / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (runtime.path / "data").c_str(), 1);
  std::error_code error;
  for (const fs::path& folder : {cache, runtime.path / "config", runtime.path / "data"}) {
    fs::create_directories(folder, error);
    if (error) {
      return fail(runtime.path, "cannot make the folders in " + runtime.path.string());
    }
  }
  // An X server that does not run as root cannot make its socket folder in a private /tmp.
  mkdir("/tmp/.X11-unix", 01777);

  // The session's signals arrive as reads of one descriptor, so that a kiosk's end is
  // never missed between two waits; a standby that can no longer be told is a failed
  // write, not a SIGPIPE.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) {
    sigaddset(&handled, signal);
  }
  sigprocmask(SIG_BLOCK, &handled, nullptr);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signals < 0) {
    return fail(runtime.path, "cannot watch the kiosks");
  }
  int status = 0;
  {
    Session session(runtime, signals);
    status = session.run(xserver);
  }
  close(signals);
  return status;
}
