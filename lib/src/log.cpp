#include "varnok/log.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

#include "system.h"
#include "varnok/date_text.h"
#include "varnok/json.h"
#include "varnok/platform.h"
#include "varnok/regional.h"
#include "varnok/utf.h"

namespace varnok {
namespace {

// Lines written since the start. The kiosk logs from its one thread, but LogError is a
// library function and an atomic counter costs it nothing.
std::atomic<std::uint64_t> linesWritten{0};

// Not finding our own executable is an input/output error of the log like any other.
std::filesystem::path logFolder() {
  try {
    return executableDir() / "Log";
  } catch (const std::system_error& error) {
    throw InputOutputError(error.code().message());
  }
}

// "Erro_DD-MM-YYYY.txt": the hyphens are fixed, whatever the regional settings.
std::string fileNameFor(const LocalDateTime& now) {
  std::u16string name = u"Erro_";
  appendDate(name, now, u'-');
  name += u".txt";
  return system::toLogBytes(name);
}

// "dd/mm/yyyy hh:mm:ss - " + message + CR LF, with the regional separators.
std::u16string lineFor(const LocalDateTime& now, std::u16string_view message) {
  std::u16string line;
  line.reserve(24 + message.size());
  appendDateTime(line, now, regionalSettings());
  line += u" - ";
  line += message;
  line += u"\r\n";
  return line;
}

// The message, or its first kLogMessageLimit characters and the cut marker. A
// surrogate pair counts as one character and is never split.
std::u16string boundedMessage(std::u16string_view message) {
  std::size_t end = 0;
  std::size_t characters = 0;
  while (end < message.size() && characters < kLogMessageLimit) {
    end += json::IsSurrogatePairAt(message, end) ? 2 : 1;
    ++characters;
  }
  if (end == message.size()) {
    return std::u16string(message);
  }
  std::size_t leftOut = 0;
  for (std::size_t i = end; i < message.size(); ++i) {
    if (!json::IsSurrogatePairAt(message, i - 1)) {
      ++leftOut;
    }
  }
  return std::u16string(message.substr(0, end)) + logCutMarker(leftOut);
}

// The longest line a call can write: the time stamp, " - ", the cut message, CR LF.
std::size_t longestLineBytes() {
  return lineFor({}, u"").size() + kLogMessageLimit + logCutMarker(SIZE_MAX).size();
}

}  // namespace

std::u16string logCutMarker(std::size_t leftOut) {
  const std::string count = std::to_string(leftOut);
  return u" [... " + std::u16string(count.begin(), count.end()) + u" caracteres omitidos]";
}

std::u16string errorMessage(const std::exception& error) {
  if (const auto* jsonError = dynamic_cast<const json::JsonError*>(&error)) {
    return jsonError->message();
  }
  return json::FromUtf8(error.what());
}

void LogError(std::u16string_view message) {
  system::LogFile file(logFolder(), fileNameFor(localNow()));
  // The time stamp is a second reading of the clock, taken once the file is open.
  const LocalDateTime now = localNow();
  const std::string line = system::toLogBytes(lineFor(now, boundedMessage(message)));
  const std::string notice = system::toLogBytes(lineFor(now, kLogDayLimitNotice));
  const std::size_t size = file.size();
  // Far from the limit no line can pass it; near it, a file that already ends with the
  // notice has stopped growing for the day.
  bool wrote = false;
  if (size + longestLineBytes() + notice.size() <= kLogDayFileLimit) {
    file.write(line);
    wrote = true;
  } else if (!file.endsWith(
                 system::toLogBytes(u" - " + std::u16string(kLogDayLimitNotice) + u"\r\n"), size)) {
    if (size + line.size() + notice.size() <= kLogDayFileLimit) {
      file.write(line);
      wrote = true;
    } else if (size + notice.size() <= kLogDayFileLimit) {
      file.write(notice);
      wrote = true;
    }
  }
  file.close();
  if (wrote) ++linesWritten;
}

std::uint64_t logLinesWritten() noexcept {
  return linesWritten.load(std::memory_order_relaxed);
}

}  // namespace varnok
