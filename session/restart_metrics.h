// The session's part of the kiosk's health for the chain's monitoring: how often it has
// started a kiosk again after a crash, as varnok_session_kiosk_restarts_total.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "varnok/monitoring.h"
#include "varnok/settings.h"

namespace varnok::session {

class RestartMetrics {
 public:
  // Published under the kiosk's own store and kiosk labels, in its metrics folder;
  // nothing is published when the folder is empty. A folder that cannot be written costs
  // one line through the logger, and never the kiosk.
  RestartMetrics(const MonitoringSettings& settings, monitoring::TextfileWriter::Logger logger);

  // The kiosk's settings file, read as the kiosk reads it, with the same host name for
  // an empty Quiosque.
  static RestartMetrics forThisKiosk(monitoring::TextfileWriter::Logger logger);

  void publish(std::uint64_t restarts);

 private:
  std::unique_ptr<monitoring::TextfileWriter> writer_;
  monitoring::SessionMetrics metrics_;
};

}  // namespace varnok::session
