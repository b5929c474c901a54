// Start-up measurement from outside (bench/measure-kiosk, the Windows test): the kiosk
// started with --report-first-paint prints one line "varnok-first-paint NANOSECONDS",
// the wall-clock time since the epoch, once its window's first frame has been handed to
// the window system. The window knows nothing of it: this filter watches its paints.
#pragma once

#include <QObject>
#include <cstdio>

class QWidget;

namespace varnok {

class FirstPaintReport final : public QObject {
 public:
  // Watches window from now on and writes the line to out (standard error by default).
  explicit FirstPaintReport(QWidget& window, std::FILE* out = stderr);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void report();

  std::FILE* out_;
};

}  // namespace varnok
