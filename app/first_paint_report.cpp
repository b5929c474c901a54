#include "first_paint_report.h"

#include <QEvent>
#include <QTimer>
#include <QWidget>
#include <chrono>

namespace varnok {

FirstPaintReport::FirstPaintReport(QWidget& window, std::FILE* out) : QObject(&window), out_(out) {
  window.installEventFilter(this);
}

bool FirstPaintReport::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Paint) {
    watched->removeEventFilter(this);
    // Queued: the frame is painted and flushed to the window system before it runs.
    QTimer::singleShot(0, this, &FirstPaintReport::report);
  }
  return false;
}

void FirstPaintReport::report() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::fprintf(
      out_, "varnok-first-paint %lld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  std::fflush(out_);
}

}  // namespace varnok
