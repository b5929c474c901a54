// Windows: the executable's folder from GetModuleFileNameW, the local clock from
// GetLocalTime, regional settings from GetLocaleInfoEx, and the log through CreateFileW
// in the system's 8-bit ("ANSI") code page.
#include <malloc.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "../system.h"
#include "varnok/log.h"
#include "varnok/utf.h"

namespace varnok::system {
namespace {

// Windows' own description of an error, such as "Access is denied", in UTF-8.
std::string describe(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = length > 0 ? std::wstring(text, length) : std::wstring();
  LocalFree(text);
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' ||
                              message.back() == L' ' || message.back() == L'.')) {
    message.pop_back();
  }
  if (message.empty()) {
    message = L"Windows error " + std::to_wstring(error);
  }
  const int bytes = WideCharToMultiByte(
      CP_UTF8, 0, message.data(), static_cast<int>(message.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, message.data(), static_cast<int>(message.size()), utf8.data(),
                      bytes, nullptr, nullptr);
  return utf8;
}

[[noreturn]] void raiseSystemError(DWORD error) {
  throw InputOutputError(describe(error));
}

// Paths of MAX_PATH characters and more take the "\\?\" form, which the file functions
// accept at any length whatever the system's long-path setting.
std::wstring extendedPath(const std::filesystem::path& path) {
  std::wstring text = std::filesystem::absolute(path).make_preferred().wstring();
  if (text.size() < MAX_PATH || text.starts_with(LR"(\\?\)")) {
    return text;
  }
  if (text.starts_with(LR"(\\)")) {
    return LR"(\\?\UNC\)" + text.substr(2);
  }
  return LR"(\\?\)" + text;
}

// Makes the folder and the missing ones above it; returns Windows' error, or 0.
DWORD createFolders(const std::filesystem::path& folder) {
  const std::wstring path = extendedPath(folder);
  if (CreateDirectoryW(path.c_str(), nullptr)) {
    return ERROR_SUCCESS;
  }
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? ERROR_SUCCESS
               : ERROR_ALREADY_EXISTS;
  }
  if (error == ERROR_PATH_NOT_FOUND && folder.has_parent_path() && folder.parent_path() != folder) {
    error = createFolders(folder.parent_path());
    if (error != ERROR_SUCCESS) {
      return error;
    }
    if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
      return ERROR_SUCCESS;
    }
    return GetLastError();
  }
  return error;
}

HANDLE fileOf(void* handle) {
  return static_cast<HANDLE>(handle);
}

// Writes at the file's end whatever the handle's position: the offset 0xFFFFFFFF:FFFFFFFF
// makes WriteFile append, as a handle with append access alone would.
bool writeAtTheEnd(HANDLE file, const char* data, DWORD size, DWORD& took) {
  OVERLAPPED atTheEnd{};
  atTheEnd.Offset = 0xFFFFFFFF;
  atTheEnd.OffsetHigh = 0xFFFFFFFF;
  SetLastError(ERROR_SUCCESS);
  return WriteFile(file, data, size, &took, &atTheEnd) != FALSE;
}

// Sets the file back to the length it had. Nothing better can be done when this fails
// too; the write's error is the one the caller reports.
void cutBackTo(HANDLE file, std::uint64_t length) {
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  if (SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) {
    SetEndOfFile(file);
  }
}

std::wstring localeInfo(const wchar_t* localeName, LCTYPE type) {
  wchar_t buffer[LOCALE_NAME_MAX_LENGTH * 2] = {};
  const int length = GetLocaleInfoEx(localeName, type, buffer, static_cast<int>(std::size(buffer)));
  return length > 1 ? std::wstring(buffer, static_cast<std::size_t>(length - 1)) : std::wstring();
}

// A short date or time picture such as "dd/MM/yyyy" or "HH:mm:ss" names its separator as
// the first character that is neither a field letter, a quote nor a blank.
char16_t separatorOf(const std::wstring& picture, char16_t fallback) {
  for (const wchar_t c : picture) {
    if (!IsCharAlphaW(c) && c != L'\'' && c != L' ' && c != L'\x00A0') {
      return static_cast<char16_t>(c);
    }
  }
  return fallback;
}

RegionalSettings settingsOf(const wchar_t* localeName) {
  RegionalSettings settings;
  const std::wstring decimal = localeInfo(localeName, LOCALE_SDECIMAL);
  if (decimal.size() == 1) {
    settings.decimalSeparator = static_cast<char16_t>(decimal.front());
  }
  settings.dateSeparator = separatorOf(localeInfo(localeName, LOCALE_SSHORTDATE), u'/');
  settings.timeSeparator = separatorOf(localeInfo(localeName, LOCALE_STIMEFORMAT), u':');
  return settings;
}

}  // namespace

std::filesystem::path runningExecutableDir() {
  // The buffer grows until the whole path fits: paths may pass MAX_PATH.
  std::vector<wchar_t> buffer(MAX_PATH);
  while (buffer.size() <= 32768) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                              "cannot locate the executable");
    }
    if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      return std::filesystem::path(std::wstring(buffer.data(), length)).parent_path();
    }
    buffer.resize(buffer.size() * 2);
  }
  throw std::system_error(ERROR_FILENAME_EXCED_RANGE, std::system_category(),
                          "cannot locate the executable");
}

LocalDateTime localNow() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return LocalDateTime{now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

// Blocks of 512 KiB and more are reserved from the system one by one and given back
// when freed: Windows' heap needs no setting for that.
void returnLargeBlocksToSystem() {}

void releaseFreeMemory() noexcept {
  _heapmin();
}

RegionalSettings userRegionalSettings() {
  return settingsOf(LOCALE_NAME_USER_DEFAULT);
}

// "pt_BR" is "pt-BR" to Windows; "C" is the invariant locale.
RegionalSettings namedRegionalSettings(std::string_view localeName) {
  std::wstring name;
  for (const char c : localeName.substr(0, localeName.find('.'))) {
    name.push_back(c == '_' ? L'-' : static_cast<wchar_t>(c));
  }
  if (name == L"C" || name == L"POSIX") {
    name = LOCALE_NAME_INVARIANT;
  }
  return settingsOf(name.c_str());
}

std::string toLogBytes(std::u16string_view text) {
  if (text.empty()) {
    return {};
  }
  const UINT codePage = GetACP();
  // UTF-8 as the system code page takes no replacement character: it holds everything.
  const bool utf8 = codePage == CP_UTF8;
  std::wstring wide(text.begin(), text.end());
  if (!utf8) {
    // A character outside the Basic Multilingual Plane is one character, so one '?';
    // Windows would write one for each half.
    std::wstring single;
    single.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
      const bool pair = i + 1 < wide.size() && json::IsHighSurrogate(wide[i]) &&
                        json::IsLowSurrogate(wide[i + 1]);
      single.push_back(pair ? L'?' : wide[i]);
      i += pair ? 1 : 0;
    }
    wide.swap(single);
  }
  const int units = static_cast<int>(wide.size());
  const DWORD flags = utf8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* replacement = utf8 ? nullptr : "?";
  const int bytes =
      WideCharToMultiByte(codePage, flags, wide.data(), units, nullptr, 0, replacement, nullptr);
  std::string result(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(codePage, flags, wide.data(), units, result.data(), bytes, replacement,
                      nullptr);
  return result;
}

LogFile::LogFile(const std::filesystem::path& folder, const std::filesystem::path& fileName)
    : handle_(INVALID_HANDLE_VALUE) {
  // The folder's own error only matters when the file cannot be opened after it.
  const DWORD folderError = createFolders(folder);
  const std::wstring path = extendedPath(folder / fileName);
  // Write access as well as append access: a line cut short by a full disk is taken
  // back with SetEndOfFile, which needs it. Every write names the file's end itself.
  const HANDLE file = CreateFileW(
      path.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    raiseSystemError(error == ERROR_PATH_NOT_FOUND && folderError != ERROR_SUCCESS ? folderError
                                                                                   : error);
  }
  handle_ = file;
}

LogFile::~LogFile() {
  if (fileOf(handle_) != INVALID_HANDLE_VALUE) {
    CloseHandle(fileOf(handle_));
  }
}

std::size_t LogFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(fileOf(handle_), &size)) {
    raiseSystemError(GetLastError());
  }
  return static_cast<std::size_t>(size.QuadPart);
}

bool LogFile::endsWith(std::string_view tail, std::size_t size) const {
  if (size < tail.size()) {
    return false;
  }
  std::string bytes(tail.size(), '\0');
  OVERLAPPED at{};
  const std::uint64_t offset = size - tail.size();
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(fileOf(handle_), bytes.data(), static_cast<DWORD>(bytes.size()), &got, &at)) {
    const DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      return false;
    }
    raiseSystemError(error);
  }
  return got == tail.size() && bytes == tail;
}

// A line reaches the file whole or not at all: half a line left by a full disk would
// have the next line glued to it.
void LogFile::write(std::string_view bytes) {
  const HANDLE file = fileOf(handle_);
  const std::uint64_t before = size();
  std::size_t written = 0;
  while (written < bytes.size()) {
    const DWORD wanted =
        static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, MAXDWORD));
    DWORD took = 0;
    if (writeAtTheEnd(file, bytes.data() + written, wanted, took) && took > 0) {
      written += took;
      continue;
    }
    // A write that takes nothing without an error would loop for ever: a full disk.
    const DWORD lastError = GetLastError();
    const DWORD error = lastError == ERROR_SUCCESS ? ERROR_DISK_FULL : lastError;
    if (written + took > 0) {
      cutBackTo(file, before);
    }
    raiseSystemError(error);
  }
  // Lines are few (errors only), and a kiosk's power is cut rather than shut down: each
  // line goes to the disk before the scan is done with. A device that cannot flush
  // (ERROR_INVALID_FUNCTION) keeps what it has.
  if (!FlushFileBuffers(file) && GetLastError() != ERROR_INVALID_FUNCTION) {
    raiseSystemError(GetLastError());
  }
}

void LogFile::close() {
  const HANDLE file = fileOf(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(file)) {
    raiseSystemError(GetLastError());
  }
}

}  // namespace varnok::system
