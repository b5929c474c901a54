// Publishes the kiosk's health for the chain's monitoring: varnok-kiosk.prom in the
// folder of the settings' MONITORAMENTO section, rewritten every few seconds and
// shortly after each scan (docs/monitoring.md).
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <optional>
#include <string>

#include "varnok/kiosk_metrics.h"
#include "varnok/monitoring.h"
#include "varnok/settings.h"

namespace varnok {

class TfrmVarnok;

// "HH:MM" from 00:00 to 24:00 as minutes from midnight; empty for anything else.
std::optional<int> readMinuteOfDay(std::u16string_view text);

class KioskMonitor : public QObject {
  Q_OBJECT

 public:
  // The heartbeat's period: well under the 2 minutes after which a kiosk counts as
  // down, and at least every 15 s as the chain's dashboards expect.
  static constexpr std::chrono::milliseconds kHeartbeat{10000};
  // A scan is published this long after its lookup, once the screen shows its answer:
  // the file's flush to the disk never delays the customer's result.
  static constexpr std::chrono::milliseconds kAfterScan{250};

  // Listens to window's lookups. Nothing is written before start(). Opening hours that
  // cannot be read count as open all day.
  KioskMonitor(TfrmVarnok& window, const MonitoringSettings& settings, std::string version,
               QObject* parent = nullptr);

  // Writes the file kAfterScan from now, then on the heartbeat.
  void start();
  // Builds the exposition and replaces the file with it.
  void writeNow();

 private:
  void onLookup(monitoring::LookupOutcome outcome, std::chrono::steady_clock::duration took,
                bool serverAnswered);

  monitoring::KioskMetrics metrics_;
  monitoring::TextfileWriter writer_;
  monitoring::SilenceRule silence_;
  double startTime_;
  QTimer heartbeat_;
  QTimer afterScan_;
};

}  // namespace varnok
