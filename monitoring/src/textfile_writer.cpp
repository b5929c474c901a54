#include "replace_file.h"
#include "varnok/monitoring.h"

namespace varnok::monitoring {

TextfileWriter::TextfileWriter(std::filesystem::path folder, std::string fileName, Logger logger,
                               std::chrono::milliseconds retryAfter)
    : folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      logger_(std::move(logger)),
      retryAfter_(retryAfter) {}

bool TextfileWriter::write(std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  if (failing_ && now - lastFailure_ < retryAfter_) return false;
  const std::filesystem::path target = folder_ / fileName_;
  const std::string error = detail::replaceFile(folder_ / (fileName_ + ".tmp"), target, text);
  if (error.empty()) {
    failing_ = false;
    return true;
  }
  lastFailure_ = now;
  if (!failing_) {
    failing_ = true;
    // The one line of this failure; a logger that fails itself must not take the
    // caller's work down with it.
    if (logger_) {
      try {
        logger_(error);
      } catch (...) {
      }
    }
  }
  return false;
}

}  // namespace varnok::monitoring
