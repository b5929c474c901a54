#include "varnok/platform.h"

#include <utility>

#include "system.h"

namespace varnok {
namespace {

std::filesystem::path& executableDirOverride() {
  static std::filesystem::path dir;
  return dir;
}

std::function<LocalDateTime()>& clockOverride() {
  static std::function<LocalDateTime()> clock;
  return clock;
}

}  // namespace

std::filesystem::path executableDir() {
  if (!executableDirOverride().empty()) {
    return executableDirOverride();
  }
  // The executable does not move while it runs, so one lookup serves the whole run.
  static const std::filesystem::path dir = system::runningExecutableDir();
  return dir;
}

void setExecutableDirOverride(std::filesystem::path dir) {
  executableDirOverride() = std::move(dir);
}

LocalDateTime localNow() {
  if (clockOverride()) {
    return clockOverride()();
  }
  return system::localNow();
}

void setClock(std::function<LocalDateTime()> clock) {
  clockOverride() = std::move(clock);
}

void releaseFreeMemory() noexcept {
  system::releaseFreeMemory();
}

void returnLargeBlocksToSystem() {
  system::returnLargeBlocksToSystem();
}

}  // namespace varnok
