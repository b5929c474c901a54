/*
 * Counts a kiosk's product lookups and renders them, together with its identity, start time,
 * heartbeat and the store's silence rule, as text in the Prometheus exposition format.
 * recordLookup updates the counters, the duration histogram, the last server answer and the last
 * scan time. render reads that state and writes each metric family's header before its samples.
 * openSince works out when the store's present opening period began, for the caller to pass to
 * render as openSinceTime.
 */
#include "varnok/kiosk_metrics.h"

#include <algorithm>

namespace varnok::monitoring {
namespace {

// Carries an overnight opening period across local midnight.
constexpr double kSecondsPerDay = 24 * 60 * 60;

// Bounds of the lookup time histogram, in seconds: a lookup on a store's network takes
// tens of milliseconds; the HTTP client gives up after 30 s to connect plus 30 s to read.
std::vector<double> lookupBounds() {
  // Upper bucket bounds for duration_, which are fixed when the object is built.
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

}  // namespace

// The clock of the day is the kiosk's local one; on the two days a year when it jumps
// for daylight saving time, the opening is off by the jump for that day.
std::optional<double> openSince(const SilenceRule& rule, double now, int localMinute,
                                int localSecond, double kioskStart) {
  // Seconds since local midnight; for example, 14:30:15 is minute 870 and second 15, which gives
  // 52215.
  const double timeOfDay = localMinute * 60.0 + localSecond;
  const double opening = rule.openingMinute * 60.0;
  const double closing = rule.closingMinute * 60.0;
  double sinceOpening = 0.0;
  // Equal opening and closing minutes mean the store never closes, so it has been open since the
  // kiosk started.
  if (rule.openingMinute == rule.closingMinute) {
    return kioskStart;
  } else if (rule.openingMinute < rule.closingMinute) {
    if (timeOfDay < opening || timeOfDay >= closing) return std::nullopt;
    sinceOpening = timeOfDay - opening;
  } else if (timeOfDay >= opening) {
    sinceOpening = timeOfDay - opening;
  } else if (timeOfDay < closing) {
    sinceOpening = timeOfDay + kSecondsPerDay - opening;
  } else {
    // Between closing and opening of an overnight period.
    return std::nullopt;
  }
  // A kiosk that started during the opening reports its own start time instead of the store's.
  return std::max(now - sinceOpening, kioskStart);
}

KioskMetrics::KioskMetrics(KioskIdentity identity, double startTime)
    : identity_(std::move(identity)), startTime_(startTime), duration_(lookupBounds()) {}

// Every call adds exactly one outcome and one duration, failures included; the reachability and
// scan time keep only the latest call's values.
void KioskMetrics::recordLookup(LookupOutcome outcome, double seconds, bool serverAnswered,
                                double scanTime) {
  switch (outcome) {
    case LookupOutcome::found:
      ++found_;
      break;
    case LookupOutcome::notFound:
      ++notFound_;
      break;
    case LookupOutcome::failed:
      ++failed_;
      break;
  }
  duration_.observe(seconds);
  serverReachable_ = serverAnswered;
  lastScan_ = scanTime;
}

// Each sample carries the store and kiosk labels, so the series of different kiosks stay apart.
std::string KioskMetrics::render(double now, std::uint64_t logLines, const SilenceRule& silence,
                                 std::optional<double> openSinceTime) const {
  const std::vector<Label> who{{"store", identity_.store}, {"kiosk", identity_.kiosk}};
  Exposition out;
  out.family("varnok_kiosk_info", "The kiosk's version, store and name.", "gauge");
  out.sample(
      "varnok_kiosk_info",
      {{"version", identity_.version}, {"store", identity_.store}, {"kiosk", identity_.kiosk}}, 1);
  out.family("varnok_kiosk_start_time_seconds", "When the kiosk on screen started.", "gauge");
  out.sample("varnok_kiosk_start_time_seconds", who, startTime_);
  out.family("varnok_kiosk_heartbeat_timestamp_seconds",
             "When the kiosk last wrote this file; it does so every few seconds.", "gauge");
  out.sample("varnok_kiosk_heartbeat_timestamp_seconds", who, now);
  out.family("varnok_kiosk_last_scan_timestamp_seconds",
             "When the last scan was looked up; 0 before the first since the start.", "gauge");
  out.sample("varnok_kiosk_last_scan_timestamp_seconds", who, lastScan_);

  out.family("varnok_kiosk_lookups_total",
             "Product lookups, by outcome: found, not_found (the server knows no such product) "
             "or failed (no answer, a refused request or an unreadable reply).",
             "counter");
  // All three outcomes are written even at zero, so each counter series exists from the start.
  const std::pair<std::string_view, std::uint64_t> outcomes[] = {
      {"found", found_}, {"not_found", notFound_}, {"failed", failed_}};
  for (const auto& [name, count] : outcomes) {
    std::vector<Label> labels = who;
    labels.push_back({"outcome", name});
    out.sample("varnok_kiosk_lookups_total", labels, static_cast<double>(count));
  }
  out.family("varnok_kiosk_lookup_duration_seconds",
             "Time from a scan's last digit to its answer being read.", "histogram");
  duration_.write(out, "varnok_kiosk_lookup_duration_seconds", who);

  // Omitted until the first lookup has set it.
  if (serverReachable_) {
    out.family("varnok_kiosk_server_reachable",
               "1 when the store server answered the last lookup, 0 when it did not.", "gauge");
    out.sample("varnok_kiosk_server_reachable", who, *serverReachable_ ? 1 : 0);
  }
  out.family("varnok_kiosk_log_lines_total", "Lines the kiosk wrote to its error log.", "counter");
  out.sample("varnok_kiosk_log_lines_total", who, static_cast<double>(logLines));

  // A limit of zero or less disables the silence rule, and neither of its metrics is written.
  if (silence.limitSeconds > 0) {
    out.family("varnok_kiosk_silent_limit_seconds",
               "How long the store lets the kiosk go without a scan while open.", "gauge");
    out.sample("varnok_kiosk_silent_limit_seconds", who, static_cast<double>(silence.limitSeconds));
    if (openSinceTime) {
      out.family("varnok_kiosk_open_since_timestamp_seconds",
                 "Since when the store has been open (or the kiosk up, if later); absent while "
                 "the store is closed.",
                 "gauge");
      out.sample("varnok_kiosk_open_since_timestamp_seconds", who, *openSinceTime);
    }
  }
  return out.text();
}

}  // namespace varnok::monitoring
