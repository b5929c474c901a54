// The few operating-system services the kiosk needs, behind functions of our own so
// that the rest of the code stays portable and tests can pin them down.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace varnok {

// The folder that holds the running executable (ini/ and Log/ live beside it).
std::filesystem::path executableDir();
// Tests point the program at a temporary folder instead; an empty path undoes it.
void setExecutableDirOverride(std::filesystem::path dir);

// An open file of the operating system: its file descriptor.
using NativeFile = int;

// Appends bytes at the end of a file opened for appending, all of them or none: when
// the system takes only part of them (a full disk), the file is cut back to the length
// it had before them and the error is returned. Whatever the file held before is never
// touched, so a reader never finds half a record followed by the next one.
std::error_code appendWhole(NativeFile file, std::string_view bytes);

// A local calendar date and wall-clock time, as the screen and the log show it.
struct LocalDateTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;   // 0 to 23
  int minute = 0;
  int second = 0;
  bool operator==(const LocalDateTime&) const = default;
};

// The current local date and time; every reading of the clock goes through here.
LocalDateTime localNow();
// Replaces the clock (tests); an empty function restores the system clock.
void setClock(std::function<LocalDateTime()> clock);

// Makes freed memory go back to the operating system. One reply can need hundreds of
// megabytes for a moment; by default glibc raises the size from which blocks get pages
// of their own each time such a block is freed, so that the next large blocks land in
// the heap and stay with the process after they are freed. Called once at start.
void returnLargeBlocksToSystem();

// Gives the free pages inside the heap back to the operating system. A large reply's
// tree is many blocks of the heap; once it is gone, the small blocks still in use
// between them keep the heap from shrinking by itself. Takes a few milliseconds, so
// only large replies call it.
void releaseFreeMemory() noexcept;

}  // namespace varnok
