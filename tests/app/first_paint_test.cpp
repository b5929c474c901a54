// The first-paint report that --report-first-paint installs on the kiosk's window: one
// line, written once the first frame has been painted, and never again.
#include <QTest>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "first_paint_report.h"

namespace {

// Checks that the first-paint report attached to a window writes nothing while the window is
// hidden, then one "varnok-first-paint" line once a frame is painted, and nothing more on later
// frames. PaintedWindow stamps its first finished paint in wall-clock nanoseconds, the same scale
// the report uses, so the test can bracket the reported marker between that paint and the moment
// the line was seen. contentsOf flushes and rereads the whole temporary file on each call, so each
// comparison sees everything written so far.
long long nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A window that notes the moment its first paint is done.
class PaintedWindow : public QWidget {
 public:
  long long firstPaintDone = 0;
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent* event) override {
    QWidget::paintEvent(event);
    ++paints;
    // Stamped only after the base paint returns, so a report written before the paint finished
    // would fall below this and fail.
    if (firstPaintDone == 0) firstPaintDone = nanosecondsNow();
  }
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string contentsOf(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
    text.push_back(static_cast<char>(c));
  return text;
}

}  // namespace

class FirstPaintTest : public QObject {
  Q_OBJECT

 private slots:
  void reportsTheFirstFrameOnceAfterItIsPainted() {
    const std::unique_ptr<std::FILE, FileCloser> out(std::tmpfile());
    QVERIFY(out != nullptr);
    PaintedWindow window;
    window.resize(200, 100);
    new varnok::FirstPaintReport(window, out.get());
    QTest::qWait(50);
    QCOMPARE(contentsOf(out.get()), std::string());

    window.show();
    // Up to ten seconds for the window to be exposed and painted.
    QTRY_VERIFY_WITH_TIMEOUT(!contentsOf(out.get()).empty(), 10000);
    const long long reported = nanosecondsNow();
    const std::string line = contentsOf(out.get());
    const std::string prefix = "varnok-first-paint ";
    QVERIFY2(line.rfind(prefix, 0) == 0 && line.back() == '\n', line.c_str());
    // stoll reads the digits after the prefix and stops at the newline.
    const long long marker = std::stoll(line.substr(prefix.size()));
    QVERIFY(window.firstPaintDone != 0);
    // The marker must lie after the first paint finished and before the test saw the line.
    QVERIFY2(marker >= window.firstPaintDone && marker <= reported, line.c_str());

    // Later frames leave the report alone.
    const int paintsBefore = window.paints;
    window.resize(300, 150);
    window.repaint();
    QTest::qWait(50);
    QVERIFY(window.paints > paintsBefore);
    QCOMPARE(contentsOf(out.get()), line);
  }
};

QTEST_MAIN(FirstPaintTest)
#include "first_paint_test.moc"
