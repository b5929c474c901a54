// The kiosk's health file as the window's scans change it: written at once when the
// monitor starts, within a second of each scan, and harmlessly absent when its folder
// cannot be written.
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "UfrmPrincipal.h"
#include "kiosk_fixture.h"
#include "kiosk_monitor.h"
#include "varnok/UfrmMessageBox.h"
#include "varnok/regional.h"

using varnok::KioskMonitor;
using varnok::TfrmVarnok;
using namespace varnok::test;

namespace {

// Shows a window wired to a scripted server, starts a KioskMonitor on it, types scans, and reads
// the monitor's Prometheus text file back to check each series. init writes the settings before
// the window is made, so the window gets the server's port, and startMonitor runs after it because
// the monitor is built on the window. valueOf finds a series by its full name with labels and
// turns the number after it into a double, with -1 meaning the series is missing.
const QString kNotFound = QStringLiteral("PRODUTO NÃO LOCALIZADO!!!");

std::string readBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of one series in the file, or -1 when the file lacks it.
double valueOf(const std::string& text, const std::string& series) {
  // The leading newline and trailing space make the match exact: for "\nfoo{a=\"1\"} 3\n" and
  // series foo{a="1"}, at points at the newline, and at plus the size plus 2 skips it and the
  // space, so stod reads 3. A series on the file's first line is never found.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

// The labels are matched as text, so their order must be the order the file writes them in.
std::string lookups(const char* outcome) {
  return std::string("varnok_kiosk_lookups_total{store=\"Loja 9\",kiosk=\"caixa 1\",outcome=\"") +
         outcome + "\"}";
}

const std::string kReachable = "varnok_kiosk_server_reachable{store=\"Loja 9\",kiosk=\"caixa 1\"}";

// Seconds since the epoch as a double, the scale of the timestamp series.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

class MonitorTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    varnok::installConfirmationDialog();
    varnok::setRegionalSettings({u',', u'/', u':'});
  }

  void init() {
    folder_ = std::make_unique<KioskFolder>();
    server_ = std::make_unique<ScriptedServer>();
    KioskIni ini;
    ini.porta = server_->port();
    folder_->writeSettings(ini);
    window_ = std::make_unique<TfrmVarnok>();
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  void cleanup() {
    // The monitor goes first, as it was built on the window.
    monitor_.reset();
    window_.reset();
    server_.reset();
    folder_.reset();
  }

  // Each outcome as the server brings it about, each in the file within a second.
  void eachScanReachesTheFileWithinASecond() {
    const std::filesystem::path metrics = folder_->path() / "metrics";
    std::filesystem::create_directory(metrics);
    // Taken before the monitor starts, so the heartbeat must fall between this and now.
    const double started = secondsNow();
    startMonitor(metrics);
    const std::filesystem::path file = metrics / "varnok-kiosk.prom";
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(file), 1000);
    std::string text = readBytes(file);
    QVERIFY(text.find(std::string("varnok_kiosk_info{version=\"") + VARNOK_VERSION +
                      "\",store=\"Loja 9\",kiosk=\"caixa 1\"} 1") != std::string::npos);
    const double heartbeat = valueOf(
        text, "varnok_kiosk_heartbeat_timestamp_seconds{store=\"Loja 9\",kiosk=\"caixa 1\"}");
    QVERIFY2(heartbeat >= started && heartbeat <= secondsNow(), text.c_str());
    // No scan yet, so the reachable series is not written at all.
    QCOMPARE(valueOf(text, kReachable), -1.0);

    server_->setReply(successReply("[{\"id\":1,\"nome\":\"Arroz\",\"preco_venda\":2}]"));
    typeKeys(window_.get(), "7891234567895");
    // Rereads the file until the found counter reaches 1 or a second passes.
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(readBytes(file), lookups("found")), 1.0, 1000);
    text = readBytes(file);
    QCOMPARE(valueOf(text, kReachable), 1.0);
    QVERIFY(
        valueOf(text,
                "varnok_kiosk_last_scan_timestamp_seconds{store=\"Loja 9\",kiosk=\"caixa 1\"}") >=
        started);

    server_->setReply(successReply("[]"));
    typeKeys(window_.get(), "7891234567895");
    // Compared straight after typeKeys, with no wait, so the label is already set when typing
    // returns.
    QCOMPARE(window_->lblProduto2->text(), kNotFound);
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(readBytes(file), lookups("not_found")), 1.0, 1000);

    // A refusing server answered: the lookup failed, yet the server is reachable.
    server_->setReply(makeReply(500, "text/plain", "down"));
    typeKeys(window_.get(), "7891234567895");
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(readBytes(file), lookups("failed")), 1.0, 1000);
    QCOMPARE(valueOf(readBytes(file), kReachable), 1.0);

    // No server at all.
    server_.reset();
    typeKeys(window_.get(), "7891234567895");
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(readBytes(file), lookups("failed")), 2.0, 1000);
    text = readBytes(file);
    QCOMPARE(valueOf(text, kReachable), 0.0);
    QCOMPARE(valueOf(text, lookups("found")), 1.0);
    QCOMPARE(valueOf(text, lookups("not_found")), 1.0);
    // Four lookups, one for each scan above: found, not found, the 500 reply and no server.
    QCOMPARE(
        valueOf(text,
                "varnok_kiosk_lookup_duration_seconds_count{store=\"Loja 9\",kiosk=\"caixa 1\"}"),
        4.0);
    QCOMPARE(folder_->loggedMessages(), QStringList{});
    // Only the one file is left in the folder after all these writes.
    QCOMPARE(std::distance(std::filesystem::directory_iterator(metrics),
                           std::filesystem::directory_iterator()),
             1);
  }

  // A lookup that logs a line shows in the log line counter.
  void loggedLinesAreCounted() {
    const std::filesystem::path metrics = folder_->path() / "metrics";
    std::filesystem::create_directory(metrics);
    startMonitor(metrics);
    QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(metrics / "varnok-kiosk.prom"), 1000);
    const std::string series = "varnok_kiosk_log_lines_total{store=\"Loja 9\",kiosk=\"caixa 1\"}";
    const double before = valueOf(readBytes(metrics / "varnok-kiosk.prom"), series);
    // An object where an array is expected logs exactly one line, so the counter rises by one.
    server_->setReply(successReply("{\"nome\":\"not an array\"}"));
    typeKeys(window_.get(), "7891234567895");
    QCOMPARE(folder_->loggedMessages().size(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(valueOf(readBytes(metrics / "varnok-kiosk.prom"), series), before + 1,
                              1000);
  }

  // A folder that is not there: one log line at the start, and the scans after it are
  // looked up, shown and logged as ever.
  void aMissingFolderCostsOneLogLineAndNoScan() {
    startMonitor(folder_->path() / "no-such-folder");
    QTRY_COMPARE_WITH_TIMEOUT(folder_->loggedMessages().size(), 1, 1000);
    QVERIFY2(folder_->loggedMessages()[0].startsWith(
                 QStringLiteral("Erro ao Gravar Métricas - cannot create ")),
             qPrintable(folder_->loggedMessages()[0]));
    server_->setReply(successReply("[{\"id\":1,\"nome\":\"Arroz\",\"preco_venda\":2}]"));
    for (int scan = 0; scan < 3; ++scan) {
      typeKeys(window_.get(), "7891234567895");
      QCOMPARE(window_->lblProduto2->text(), QStringLiteral("Arroz"));
      // Spreads the scans over nearly a second, during which the monitor could write again, yet no
      // second log line appears.
      QTest::qWait(300);
    }
    QCOMPARE(server_->requests().size(), std::size_t{3});
    QCOMPARE(folder_->loggedMessages().size(), 1);
    // The monitor does not create the folder it was given.
    QVERIFY(!std::filesystem::exists(folder_->path() / "no-such-folder"));
  }

  void readMinuteOfDay() {
    QCOMPARE(varnok::readMinuteOfDay(u"00:00"), std::optional<int>(0));
    QCOMPARE(varnok::readMinuteOfDay(u"07:30"), std::optional<int>(450));
    // 24:00 is accepted as minute 1440; 07:30 gives 7 × 60 + 30 = 450, while a one-digit hour such
    // as 7:30 is refused.
    QCOMPARE(varnok::readMinuteOfDay(u"24:00"), std::optional<int>(1440));
    for (const std::u16string_view bad : {u"24:01", u"7:30", u"07:60", u"25:00", u"07h30", u""}) {
      QVERIFY(!varnok::readMinuteOfDay(bad));
    }
  }

 private:
  // The store and kiosk set here are the labels "Loja 9" and "caixa 1" that every series name
  // above carries.
  void startMonitor(const std::filesystem::path& folder) {
    varnok::MonitoringSettings settings;
    settings.Pasta = folder.u16string();
    settings.Loja = u"Loja 9";
    settings.Quiosque = u"caixa 1";
    monitor_ = std::make_unique<KioskMonitor>(*window_, settings, VARNOK_VERSION);
    monitor_->start();
  }

  std::unique_ptr<KioskFolder> folder_;
  std::unique_ptr<ScriptedServer> server_;
  std::unique_ptr<TfrmVarnok> window_;
  std::unique_ptr<KioskMonitor> monitor_;
};

QTEST_MAIN(MonitorTest)
#include "monitor_test.moc"
