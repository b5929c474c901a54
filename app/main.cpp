// The kiosk program: one full-screen window that shows what the store server knows
// about each scanned product.
//   varnok            shows the window at once.
//   varnok --standby  loads everything and builds the window, then waits: it shows the
//                     window when a line arrives on standard input, and ends without
//                     showing it when standard input ends.
//   --report-first-paint  also prints the moment of the first frame on standard error
//                     (first_paint_report.h), for measuring the start from outside.
#include <QApplication>
#include <QScreen>
#include <QStringList>
#include <QSysInfo>
#include <cstdio>
#include <memory>
#include <thread>

#include "UfrmPrincipal.h"
#include "first_paint_report.h"
#include "kiosk_monitor.h"
#include "varnok/UfrmMessageBox.h"
#include "varnok/platform.h"
#include "varnok/regional.h"

namespace {

// The kiosk's health is published from the moment it is on screen: a kiosk waiting
// hidden beside it must not keep a hung one looking alive.
varnok::KioskMonitor* monitor = nullptr;

void showOnItsScreen(QWidget& window) {
  // The screen's geometry first: without a window manager nothing else would size a
  // full-screen window.
  window.setGeometry(window.screen()->geometry());
  window.showFullScreen();
  if (monitor != nullptr) monitor->start();
}

// The kiosk session keeps a second kiosk started ahead of need, so that a crashed one is
// replaced in the time it takes to show a window rather than to start a program (seconds
// on a slow PC). Standard input is read by a thread of its own: it blocks until the
// session's word or the session's end, and the answer is handed to the event loop.
void showWhenTold(QWidget& window) {
  std::thread([&window] {
    const bool told = std::getchar() != EOF;
    QMetaObject::invokeMethod(
        &window,
        [&window, told] {
          if (told) {
            showOnItsScreen(window);
          } else {
            QApplication::quit();
          }
        },
        Qt::QueuedConnection);
  }).detach();
}

}  // namespace

int main(int argc, char* argv[]) {
  varnok::returnLargeBlocksToSystem();
  QApplication application(argc, argv);
  // The screen and the log use the separators of the locale the kiosk starts with.
  varnok::setRegionalSettings(varnok::readSystemRegionalSettings());
  varnok::installConfirmationDialog();

  varnok::TfrmVarnok window;
  varnok::frmVarnok = &window;
  const varnok::MonitoringSettings monitoring = varnok::readMonitoringSettings(
      varnok::settingsFilePath(), QSysInfo::machineHostName().toStdU16String());
  std::unique_ptr<varnok::KioskMonitor> kioskMonitor;
  if (!monitoring.Pasta.empty()) {
    kioskMonitor = std::make_unique<varnok::KioskMonitor>(window, monitoring, VARNOK_VERSION);
    monitor = kioskMonitor.get();
  }
  const QStringList arguments = QApplication::arguments();
  if (arguments.contains(QStringLiteral("--report-first-paint"))) {
    new varnok::FirstPaintReport(window);  // owned by the window
  }
  if (arguments.contains(QStringLiteral("--standby"))) {
    showWhenTold(window);
  } else {
    showOnItsScreen(window);
  }
  const int result = QApplication::exec();
  monitor = nullptr;
  varnok::frmVarnok = nullptr;
  return result;
}
