/*
 * Holds the kiosk's store and kiosk labels with a restart count starting at zero, and writes them
 * through a TextfileWriter only when a metrics folder is set; each publish overwrites the count
 * and writes the whole set again.
 */
#include "restart_metrics.h"

#include <QString>
#include <QSysInfo>
#include <filesystem>
#include <utility>

#include "varnok/utf.h"

namespace varnok::session {

RestartMetrics::RestartMetrics(const MonitoringSettings& settings,
                               monitoring::TextfileWriter::Logger logger)
    : metrics_{json::ToUtf8(settings.Loja), json::ToUtf8(settings.Quiosque), 0} {
  // An empty Pasta leaves writer_ null, so every publish call does nothing.
  if (!settings.Pasta.empty()) {
    writer_ = std::make_unique<monitoring::TextfileWriter>(
        std::filesystem::path(settings.Pasta), std::string(monitoring::kSessionFileName),
        std::move(logger));
  }
}

RestartMetrics RestartMetrics::forThisKiosk(monitoring::TextfileWriter::Logger logger) {
  // The host name is passed as the fallback for an empty Quiosque.
  return RestartMetrics(
      readMonitoringSettings(settingsFilePath(), QSysInfo::machineHostName().toStdU16String()),
      std::move(logger));
}

void RestartMetrics::publish(std::uint64_t restarts) {
  if (writer_) {
    metrics_.kioskRestarts = restarts;
    monitoring::writeSessionMetrics(*writer_, metrics_);
  }
}

}  // namespace varnok::session
