// Linux: the executable's folder from /proc, the C library's clock and heap, the log in
// Windows-1252 through file descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <QLocale>
#include <QString>
#include <system_error>

#include "../system.h"
#include "varnok/codepage.h"
#include "varnok/log.h"

namespace varnok::system {
namespace {

[[noreturn]] void raiseSystemError(int error) {
  throw InputOutputError(std::strerror(error));
}

int fdOf(void* handle) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(handle));
}

void* handleOf(int fd) {
  return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd));
}

// Takes back the last `written` bytes of a file opened for appending: they end at the
// file's offset, which each appending write moves to the end of what it wrote.
void cutBackWritten(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (end >= static_cast<off_t>(written)) {
    // Nothing better can be done when this fails too; the write's error is the one the
    // caller reports.
    (void)::ftruncate(fd, end - static_cast<off_t>(written));
  }
}

// A short date or time format such as "dd/MM/yyyy", "d.M.yy" or "h:mm AP" names its
// separator as the first character that is neither a field letter, a quote nor a blank.
char16_t separatorOf(const QString& format, char16_t fallback) {
  for (QChar c : format) {
    if (!c.isLetter() && c != u'\'' && !c.isSpace()) {
      return c.unicode();
    }
  }
  return fallback;
}

RegionalSettings settingsOf(const QLocale& locale) {
  RegionalSettings settings;
  const QString decimal = locale.decimalPoint();
  if (decimal.size() == 1) {
    settings.decimalSeparator = decimal.front().unicode();
  }
  settings.dateSeparator = separatorOf(locale.dateFormat(QLocale::ShortFormat), u'/');
  settings.timeSeparator = separatorOf(locale.timeFormat(QLocale::ShortFormat), u':');
  return settings;
}

}  // namespace

// Linux publishes the executable's path as the symbolic link /proc/self/exe.
std::filesystem::path runningExecutableDir() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    throw std::system_error(error, "cannot locate the executable");
  }
  return exe.parent_path();
}

LocalDateTime localNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return LocalDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec};
}

void releaseFreeMemory() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void returnLargeBlocksToSystem() {
#if defined(__GLIBC__)
  // Fixed figures turn the raising off: blocks of 256 KiB and more are mapped on their
  // own and unmapped when freed, and a free top of the heap over 1 MiB is given back.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

// The locale the process started with (LANG, LC_ALL, LC_*).
RegionalSettings userRegionalSettings() {
  return settingsOf(QLocale::system());
}

RegionalSettings namedRegionalSettings(std::string_view localeName) {
  return settingsOf(
      QLocale(QString::fromUtf8(localeName.data(), static_cast<qsizetype>(localeName.size()))));
}

std::string toLogBytes(std::u16string_view text) {
  return toWindows1252(text);
}

LogFile::LogFile(const std::filesystem::path& folder, const std::filesystem::path& fileName)
    : handle_(handleOf(-1)) {
  // The folder's own error only matters when the file cannot be opened after it.
  std::error_code folderError;
  std::filesystem::create_directories(folder, folderError);
  const int fd = ::open((folder / fileName).c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A folder that could not be made shows up here as a missing folder; its own
    // refusal (no permission, read-only disk) is the cause worth reporting.
    const int error = errno;
    raiseSystemError(error == ENOENT && folderError ? folderError.value() : error);
  }
  handle_ = handleOf(fd);
}

LogFile::~LogFile() {
  if (fdOf(handle_) >= 0) {
    ::close(fdOf(handle_));
  }
}

std::size_t LogFile::size() const {
  struct stat status {};
  if (::fstat(fdOf(handle_), &status) != 0) {
    raiseSystemError(errno);
  }
  return static_cast<std::size_t>(status.st_size);
}

bool LogFile::endsWith(std::string_view tail, std::size_t size) const {
  if (size < tail.size()) {
    return false;
  }
  std::string bytes(tail.size(), '\0');
  const ssize_t got =
      ::pread(fdOf(handle_), bytes.data(), bytes.size(), static_cast<off_t>(size - tail.size()));
  if (got < 0) {
    raiseSystemError(errno);
  }
  return static_cast<std::size_t>(got) == tail.size() && bytes == tail;
}

// A line reaches the file whole or not at all: half a line left by a full disk would
// have the next line glued to it.
void LogFile::write(std::string_view bytes) {
  const int fd = fdOf(handle_);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t result = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (result > 0) {
      written += static_cast<std::size_t>(result);
      continue;
    }
    if (result < 0 && errno == EINTR) {
      continue;
    }
    // A write that takes nothing without an error would loop for ever: a full device.
    const int error = result < 0 ? errno : ENOSPC;
    if (written > 0) {
      cutBackWritten(fd, written);
    }
    raiseSystemError(error);
  }
  // Lines are few (errors only), and a kiosk's power is cut rather than shut down: each
  // line goes to the disk before the scan is done with. A file system that cannot sync
  // (EINVAL) keeps what it has.
  if (::fdatasync(fd) != 0 && errno != EINVAL) {
    raiseSystemError(errno);
  }
}

void LogFile::close() {
  const int fd = fdOf(handle_);
  handle_ = handleOf(-1);
  if (::close(fd) != 0) {
    raiseSystemError(errno);
  }
}

}  // namespace varnok::system
