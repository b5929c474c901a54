// The operating system's side of platform.h, log.cpp, digest.cpp, request.cpp and
// regional.cpp: one implementation for Linux (posix/) and one for Windows (windows/),
// chosen by CMake. Nothing outside lib sees these.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "varnok/platform.h"
#include "varnok/regional.h"

namespace varnok::system {

// The folder of the running executable; throws std::system_error when it cannot be found.
std::filesystem::path runningExecutableDir();
LocalDateTime localNow();
void returnLargeBlocksToSystem();
void releaseFreeMemory() noexcept;

// The separators of the user's own regional settings, and of a named locale ("pt_BR").
RegionalSettings userRegionalSettings();
RegionalSettings namedRegionalSettings(std::string_view localeName);

// The bytes of the log's text: Windows-1252 on Linux, the system's 8-bit ("ANSI") code
// page on Windows. A character the code page cannot hold becomes '?'.
std::string toLogBytes(std::u16string_view text);

// An open day file of the log. Closing is part of writing (a full disk may only show
// there), so close() reports its error; the destructor only cleans up after an earlier
// failure. Every failure throws InputOutputError with the system's own description.
class LogFile {
 public:
  // Makes the folder when it is missing and opens the file in it for appending,
  // creating it when needed; read access too, as near the day's limit the file's end is
  // read back.
  LogFile(const std::filesystem::path& folder, const std::filesystem::path& fileName);
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  std::size_t size() const;
  // Whether the file's last bytes are these.
  bool endsWith(std::string_view tail, std::size_t size) const;
  // Appends the bytes, all of them or none: when the system takes only part of them (a
  // full disk), the file is cut back to the length it had before them and the error
  // thrown. What the file held before is never touched, so a reader never finds half a
  // line followed by the next one.
  void write(std::string_view bytes);
  void close();

 private:
  void* handle_;  // a file descriptor (as intptr_t) or a Windows HANDLE
};

// MD5 of the bytes.
std::array<unsigned char, 16> md5(std::string_view bytes);

// The outcome of one HTTP exchange. A failed exchange is a value: status 0, never an
// exception; only our own stop for an oversized body keeps its status.
struct HttpResult {
  long status = 0;
  std::string contentType;
  std::string body;
  bool bodyTooLarge = false;
};

struct HttpLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds reply;
  std::size_t maxBodyBytes;
  long maxRedirects;
};

// POSTs a JSON body with these headers, following redirects. The path goes on the wire
// exactly as given ("//app/buscaProduto" keeps its double slash); no proxy is used.
HttpResult postJson(const std::string& url, const std::string& authorization,
                    const std::string& body, const HttpLimits& limits);

}  // namespace varnok::system
