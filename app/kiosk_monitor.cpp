#include "kiosk_monitor.h"

#include "UfrmPrincipal.h"
#include "varnok/log.h"
#include "varnok/platform.h"
#include "varnok/utf.h"

namespace varnok {
namespace {

double secondsSinceEpoch() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

// The writer's one line about a folder it cannot write. An error of the log itself is
// dropped by the writer: the metrics never stop the kiosk.
void logMetricsFailure(const std::string& message) {
  LogError(u"Erro ao Gravar Métricas - " + json::FromUtf8(message));
}

monitoring::SilenceRule silenceRule(const MonitoringSettings& settings) {
  monitoring::SilenceRule rule;
  const std::optional<int> opening = readMinuteOfDay(settings.Abertura);
  const std::optional<int> closing = readMinuteOfDay(settings.Fechamento);
  if (opening && closing) {
    rule.openingMinute = *opening;
    rule.closingMinute = *closing;
  } else {
    rule.openingMinute = rule.closingMinute = 0;
  }
  rule.limitSeconds =
      std::int64_t{settings.SemLeituraMinutos > 0 ? settings.SemLeituraMinutos : 0} * 60;
  return rule;
}

}  // namespace

std::optional<int> readMinuteOfDay(std::u16string_view text) {
  if (text.size() != 5 || text[2] != u':') return std::nullopt;
  int digits[4];
  const std::size_t positions[] = {0, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    const char16_t c = text[positions[i]];
    if (c < u'0' || c > u'9') return std::nullopt;
    digits[i] = c - u'0';
  }
  const int hour = digits[0] * 10 + digits[1];
  const int minute = digits[2] * 10 + digits[3];
  if (minute > 59 || hour > 24 || (hour == 24 && minute != 0)) return std::nullopt;
  return hour * 60 + minute;
}

KioskMonitor::KioskMonitor(TfrmVarnok& window, const MonitoringSettings& settings,
                           std::string version, QObject* parent)
    : QObject(parent),
      metrics_({std::move(version), json::ToUtf8(settings.Loja), json::ToUtf8(settings.Quiosque)},
               secondsSinceEpoch()),
      writer_(std::filesystem::path(settings.Pasta), std::string(monitoring::kKioskFileName),
              logMetricsFailure),
      silence_(silenceRule(settings)),
      startTime_(secondsSinceEpoch()) {
  heartbeat_.setInterval(kHeartbeat);
  connect(&heartbeat_, &QTimer::timeout, this, &KioskMonitor::writeNow);
  afterScan_.setSingleShot(true);
  afterScan_.setInterval(kAfterScan);
  connect(&afterScan_, &QTimer::timeout, this, &KioskMonitor::writeNow);
  window.setLookupObserver(
      [this](monitoring::LookupOutcome outcome, std::chrono::steady_clock::duration took,
             bool serverAnswered) { onLookup(outcome, took, serverAnswered); });
}

void KioskMonitor::start() {
  // The first file comes a moment after the window is shown, so that its flush to the
  // disk does not delay the kiosk's first frame.
  heartbeat_.start();
  afterScan_.start();
}

void KioskMonitor::onLookup(monitoring::LookupOutcome outcome,
                            std::chrono::steady_clock::duration took, bool serverAnswered) {
  metrics_.recordLookup(outcome, std::chrono::duration<double>(took).count(), serverAnswered,
                        secondsSinceEpoch());
  // Scans in a burst share one write; the heartbeat's count starts again after it.
  if (!afterScan_.isActive()) afterScan_.start();
}

void KioskMonitor::writeNow() {
  const double now = secondsSinceEpoch();
  const LocalDateTime local = localNow();
  const std::optional<double> open = monitoring::openSince(
      silence_, now, local.hour * 60 + local.minute, local.second, startTime_);
  writer_.write(metrics_.render(now, logLinesWritten(), silence_, open));
  if (heartbeat_.isActive()) heartbeat_.start();
}

}  // namespace varnok
