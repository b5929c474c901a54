// The kiosk's health, as the chain's monitoring reads it: what the lookups came to and
// when the kiosk last showed a sign of life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "varnok/monitoring.h"

namespace varnok::monitoring {

enum class LookupOutcome { found, notFound, failed };

// Labels of every kiosk series. Values are UTF-8 as read from the settings file.
struct KioskIdentity {
  std::string version;
  std::string store;
  std::string kiosk;
};

// When the store is open and how long a kiosk may go without a scan meanwhile, as the
// store sets them; published so that the chain's one alert rule reads each store's own.
struct SilenceRule {
  // Minutes from midnight, local time. Equal: open all day. Closing before opening:
  // open across midnight.
  int openingMinute = 8 * 60;
  int closingMinute = 22 * 60;
  // 0 switches the silence alert off for this kiosk.
  std::int64_t limitSeconds = 2 * 60 * 60;
};

// Since when the store has been open, as seconds since the epoch: the latest opening
// time at or before now, or the kiosk's start when that came later; empty while the
// store is closed. localMinute is now's local minute of the day (0 to 1439) and
// localSecond its second within that minute.
std::optional<double> openSince(const SilenceRule& rule, double now, int localMinute,
                                int localSecond, double kioskStart);

class KioskMetrics {
 public:
  KioskMetrics(KioskIdentity identity, double startTime);

  // One scan's lookup: its outcome, how long it took, and whether the store server
  // answered at all (an HTTP status, whatever it was).
  void recordLookup(LookupOutcome outcome, double seconds, bool serverAnswered, double scanTime);

  // The whole exposition at time now (seconds since the epoch). logLines is the number
  // of lines the kiosk has written to its log since it started.
  std::string render(double now, std::uint64_t logLines, const SilenceRule& silence,
                     std::optional<double> openSince) const;

 private:
  KioskIdentity identity_;
  double startTime_;
  double lastScan_ = 0.0;
  std::uint64_t found_ = 0;
  std::uint64_t notFound_ = 0;
  std::uint64_t failed_ = 0;
  std::optional<bool> serverReachable_;
  Histogram duration_;
};

}  // namespace varnok::monitoring
