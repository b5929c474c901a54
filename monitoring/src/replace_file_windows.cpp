/*
 * Windows side of replaceFile: it writes the text into the temporary file through a handle,
 * flushes it, closes it and moves it over the target. On any failure it deletes the temporary file
 * and returns the system's message; on success it returns an empty string.
 */
#include <windows.h>

#include <system_error>

#include "replace_file.h"

namespace varnok::monitoring::detail {
namespace {

std::string failure(const char* what, const std::filesystem::path& path, DWORD error) {
  return std::string(what) + " " + path.string() + ": " +
         std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::string replaceFile(const std::filesystem::path& temporary, const std::filesystem::path& file,
                        std::string_view text) {
  // Share mode 0 keeps other handles out while writing; CREATE_ALWAYS empties a temporary file
  // left behind by an earlier run.
  HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return failure("cannot create", temporary, ::GetLastError());
  std::string message;
  while (!text.empty() && message.empty()) {
    // WriteFile takes at most 4 GiB at once; the text is a few kilobytes.
    DWORD written = 0;
    // A 1 GiB cap keeps each chunk within a DWORD.
    const DWORD chunk = static_cast<DWORD>(text.size() < 0x40000000 ? text.size() : 0x40000000);
    if (!::WriteFile(handle, text.data(), chunk, &written, nullptr)) {
      message = failure("cannot write", temporary, ::GetLastError());
    } else {
      text.remove_prefix(written);
    }
  }
  // The flush is skipped once a write has failed, so the first error is the one reported.
  if (message.empty() && !::FlushFileBuffers(handle)) {
    message = failure("cannot flush", temporary, ::GetLastError());
  }
  ::CloseHandle(handle);
  // The handle is closed first because the file, opened without sharing, could not be moved while
  // open; WRITE_THROUGH returns only once the move has reached the disk.
  if (message.empty() && !::MoveFileExW(temporary.c_str(), file.c_str(),
                                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    message = failure("cannot rename", temporary, ::GetLastError()) + " to " + file.string();
  }
  if (!message.empty()) ::DeleteFileW(temporary.c_str());
  return message;
}

}  // namespace varnok::monitoring::detail
