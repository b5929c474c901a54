// Health metrics in Prometheus's text exposition format, written as a file that
// node_exporter's textfile collector (or windows_exporter's) reads and serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace varnok::monitoring {

// A label value is cut to at most this many bytes (of UTF-8, at a character boundary)
// before it is escaped: store and kiosk names come from a settings file typed by staff.
inline constexpr std::size_t kLabelValueLimit = 256;

// The value as the exposition format writes it between double quotes: ill-formed UTF-8
// replaced by U+FFFD, cut to kLabelValueLimit bytes, then "\" as "\\", a double quote
// as "\"" and a line feed as "\n"; any other control character becomes a blank.
std::string escapeLabelValue(std::string_view value);

struct Label {
  std::string_view name;
  std::string_view value;
};

// The text of one exposition, family by family. Metric and label names are the
// caller's own constants; values are escaped here.
class Exposition {
 public:
  // "# HELP name help" and "# TYPE name type" (counter, gauge, histogram, untyped).
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void sample(std::string_view name, const std::vector<Label>& labels, double value);

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// A number as the exposition writes it: the shortest text that reads back to the same
// double, "+Inf", "-Inf" or "NaN"; never a locale's decimal comma.
std::string formatValue(double value);

// A histogram's counts in memory; written as the _bucket, _sum and _count series.
class Histogram {
 public:
  // Upper bounds in increasing order; "+Inf" is implied.
  explicit Histogram(std::vector<double> upperBounds);
  void observe(double value) noexcept;
  void write(Exposition& out, std::string_view name, const std::vector<Label>& labels) const;

  std::uint64_t count() const noexcept { return count_; }

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative
  double sum_ = 0.0;
  std::uint64_t count_ = 0;
};

// Replaces folder/fileName with a new text in one step, so that a scrape never reads
// half a file: the text goes into fileName + ".tmp" beside it (a name the textfile
// collectors skip), is flushed to the disk, and is renamed over the file.
//
// A folder that is missing, read-only or full costs one line through the logger, and
// no more while the failure lasts; after a failure the writer does not try again
// before retryAfter has passed, whatever its caller asks, so a failing disk is not
// hammered by every scan. A temporary file left by a failed write is removed.
class TextfileWriter {
 public:
  using Logger = std::function<void(const std::string& message)>;
  TextfileWriter(std::filesystem::path folder, std::string fileName, Logger logger,
                 std::chrono::milliseconds retryAfter = std::chrono::seconds(15));

  // True once the file holds text. False when the write failed or was not tried.
  bool write(std::string_view text);

  std::filesystem::path file() const { return folder_ / fileName_; }

 private:
  std::filesystem::path folder_;
  std::string fileName_;
  Logger logger_;
  std::chrono::milliseconds retryAfter_;
  bool failing_ = false;
  std::chrono::steady_clock::time_point lastFailure_{};
};

// The names the kiosk's health is published under, in the file "varnok-kiosk.prom".
inline constexpr std::string_view kKioskFileName = "varnok-kiosk.prom";
inline constexpr std::string_view kSessionFileName = "varnok-session.prom";

// What the kiosk's session publishes: how often it has started a kiosk again after a
// crash, as varnok_session_kiosk_restarts_total{store,kiosk} in kSessionFileName. The
// session calls this after each restart and at its start (with 0).
struct SessionMetrics {
  std::string store;
  std::string kiosk;
  std::uint64_t kioskRestarts = 0;
};
std::string renderSessionMetrics(const SessionMetrics& metrics);
// Writes renderSessionMetrics(metrics) as folder/kSessionFileName through writer
// (constructed on folder and kSessionFileName by the caller, kept between calls).
bool writeSessionMetrics(TextfileWriter& writer, const SessionMetrics& metrics);

}  // namespace varnok::monitoring
