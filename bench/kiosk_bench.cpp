// Scan to screen in the kiosk window against the demo store server on loopback: from
// the 13th typed character to the third result line written, next to the bare
// SendRequest round trip with the same body to the same server. The difference of the
// medians is the kiosk's own share: decoding, the body, the reply's parse and the
// display.
//
//   varnok-bench --benchmark_filter=Kiosk
//
// KioskScanToScreen/metrics:1 does the same with the kiosk's health published into a
// folder of its own (as [MONITORAMENTO] Pasta does on a store's PC); /metrics:0 publishes
// nothing. Events are processed between scans, outside the timed part, so that the
// publishing timer runs as it does on a kiosk.
//
// KioskWorstReply feeds the largest replies the server client accepts (envelopes just
// under the 8 MiB cap whose data is 4.2 million ones, or 2.8 million empty arrays, the
// costliest items to read) and a large ordinary one (10,000 products, about 2 MB)
// through SendRequest and LookupScan in the window, and reports the process's resident
// memory before the scan, its peak during the lookup and after it, and how long the
// lookup took. The scripted server runs in this process
// and holds the reply (8 MiB) throughout, and a copy of it while it sends.
//
//   varnok-bench --benchmark_filter=Kiosk
//
// This file also holds the benchmark program's main: the window needs a QApplication,
// which runs on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "UfrmPrincipal.h"
#include "kiosk_monitor.h"
#include "raw_server.h"
#include "scripted_server.h"
#include "store_server_process.h"
#include "varnok/platform.h"
#include "varnok/regional.h"
#include "varnok/request.h"
#include "varnok/settings.h"
#include "varnok/utf.h"

namespace {

constexpr int kScans = 1000;
constexpr char kCode[] = "7891234567895";
constexpr char16_t kBody[] = u"{\"cnpj\":\"quorvel\",\"codigo\":\"7891234567895\"}";

using Clock = std::chrono::steady_clock;

// The window, its settings folder and the server it asks, made once for the run.
class KioskUnderTest {
 public:
  explicit KioskUnderTest(bool publishMetrics) : folder_(dir_.path().toStdString()) {
    std::filesystem::create_directories(folder_ / "ini");
    if (publishMetrics) std::filesystem::create_directories(metricsFolder());
    std::ofstream(folder_ / "ini" / "config-check.ini")
        << "[CODIGO]\nTipo=T\nTamanho=4\n[CONEXAO]\nHost=127.0.0.1\nBanco=quorvel\nPorta="
        << server_.port() << "\nUsuario=1\n[MONITORAMENTO]\nPasta="
        << (publishMetrics ? metricsFolder().string() : std::string()) << "\n";
    varnok::setExecutableDirOverride(folder_);
    varnok::setRegionalSettings({u',', u'/', u':'});
    window_ = std::make_unique<varnok::TfrmVarnok>();
    // As the kiosk's main does: the settings decide whether anything is published.
    const varnok::MonitoringSettings monitoring =
        varnok::readMonitoringSettings(folder_ / "ini" / "config-check.ini", u"bench");
    if (!monitoring.Pasta.empty()) {
      monitor_ = std::make_unique<varnok::KioskMonitor>(*window_, monitoring, "bench");
      monitor_->start();
    }
  }
  ~KioskUnderTest() { varnok::setExecutableDirOverride({}); }

  varnok::TfrmVarnok& window() { return *window_; }
  std::u16string baseUrl() const { return varnok::json::FromUtf8(server_.baseUrl()); }
  bool logged() const { return std::filesystem::exists(folder_ / "Log"); }
  std::filesystem::path metricsFolder() const { return folder_ / "metrics"; }

 private:
  varnok::test::StoreServerProcess server_;
  QTemporaryDir dir_;
  std::filesystem::path folder_;
  std::unique_ptr<varnok::TfrmVarnok> window_;
  std::unique_ptr<varnok::KioskMonitor> monitor_;
};

// Made on first use and destroyed before the QApplication, as a window must be. One
// window at a time: a change of publishing makes a new one.
std::unique_ptr<KioskUnderTest> kioskInstance;
bool kioskPublishes = false;

KioskUnderTest& kiosk(bool publishMetrics) {
  if (!kioskInstance || kioskPublishes != publishMetrics) {
    kioskInstance.reset();
    kioskInstance = std::make_unique<KioskUnderTest>(publishMetrics);
    kioskPublishes = publishMetrics;
  }
  return *kioskInstance;
}

// The count of found lookups in the kiosk's published file, or -1 without one.
double publishedFoundLookups(const std::filesystem::path& folder) {
  std::ifstream file(folder / "varnok-kiosk.prom");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("varnok_kiosk_lookups_total{", 0) == 0 &&
        line.find("outcome=\"found\"") != std::string::npos) {
      return std::stod(line.substr(line.rfind(' ') + 1));
    }
  }
  return -1.0;
}

void typeKey(QWidget& window, char digit) {
  QKeyEvent press(QEvent::KeyPress, Qt::Key_0 + (digit - '0'), Qt::NoModifier,
                  QString(QChar(digit)));
  QApplication::sendEvent(&window, &press);
}

double microseconds(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double percentile90(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 9 / 10];
}

// One scan and one bare round trip in turn, so that any drift of the machine hits both.
void BM_KioskScanToScreen(benchmark::State& state) {
  const bool publishMetrics = state.range(0) != 0;
  KioskUnderTest& under = kiosk(publishMetrics);
  varnok::TfrmVarnok& window = under.window();
  const std::u16string base = under.baseUrl();
  std::vector<double> scans, requests;
  scans.reserve(kScans);
  requests.reserve(kScans);
  for (auto _ : state) {
    window.lblProduto3->clear();
    for (int i = 0; i < 12; ++i) {
      typeKey(window, kCode[i]);
    }
    const auto start = Clock::now();
    typeKey(window, kCode[12]);
    const auto shown = Clock::now();
    if (window.lblProduto3->text() != QStringLiteral("Preço Venda: 21,90")) {
      state.SkipWithError("the scan did not show the product");
      return;
    }
    std::u16string reply;
    const auto requestStart = Clock::now();
    const bool answered = varnok::SendRequest(reply, u"/app/buscaProduto", base, u"quorvel", kBody);
    const auto requestEnd = Clock::now();
    if (!answered) {
      state.SkipWithError("SendRequest got no answer from the store server");
      return;
    }
    scans.push_back(microseconds(shown - start));
    requests.push_back(microseconds(requestEnd - requestStart));
    state.SetIterationTime(std::chrono::duration<double>(shown - start).count());
    QApplication::processEvents();
  }
  if (under.logged()) {
    state.SkipWithError("the kiosk logged an error");
    return;
  }
  if (publishMetrics) {
    // The last write comes a quarter of a second after the last scan.
    QThread::msleep(400);
    QApplication::processEvents();
    QThread::msleep(200);
    QApplication::processEvents();
    const double found = publishedFoundLookups(under.metricsFolder());
    if (found < static_cast<double>(scans.size())) {
      state.SkipWithError("the published file does not count every scan");
      return;
    }
  }
  state.counters["scan_median_us"] = median(scans);
  state.counters["scan_p90_us"] = percentile90(scans);
  state.counters["request_median_us"] = median(requests);
  state.counters["request_p90_us"] = percentile90(requests);
  state.counters["kiosk_share_us"] = median(scans) - median(requests);
  state.counters["scan_per_request"] = median(scans) / median(requests);
}

// The figure of one line of /proc/self/status ("VmRSS", "VmHWM") in MB.
double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return -1.0;
}

// Starts the peak of resident memory (VmHWM) again from the present figure.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// {"success":true,"data":[...]} with 10,000 products of about 200 bytes each.
std::string productsReply() {
  std::string body = R"({"success":true,"data":[)";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) body += ',';
    body += R"({"id":)" + std::to_string(1000 + i) + R"(,"codigo":"78910)" +
            std::to_string(10000000 + i) +
            R"(","nome":"CAFÉ TORRADO E MOÍDO 500G","preco_venda":)" + std::to_string(i % 97) +
            R"(.90,"unidade":"UN","estoque":12.125,"ativo":true,)" +
            R"("categoria":"MERCEARIA","promocao":null,"atualizado_em":"2026-12-11T08:00:00"})";
  }
  return body + "]}";
}

void BM_KioskWorstReply(benchmark::State& state) {
  const int which = static_cast<int>(state.range(0));
  const char* const labels[] = {"[1,1,...]", "[[],[],...]", "10,000 products"};
  state.SetLabel(labels[which]);
  varnok::test::ScriptedServer server;
  server.setReply(varnok::test::makeReply(
      200, "application/json",
      which == 2 ? productsReply() : varnok::test::largestReply(which == 1 ? "[]" : "1")));
  QTemporaryDir dir;
  const std::filesystem::path folder = dir.path().toStdString();
  std::filesystem::create_directories(folder / "ini");
  std::ofstream(folder / "ini" / "config-check.ini")
      << "[CODIGO]\nTipo=T\nTamanho=4\n[CONEXAO]\nHost=127.0.0.1\nBanco=quorvel\nPorta="
      << server.port() << "\nUsuario=1\n";
  varnok::setExecutableDirOverride(folder);
  double before = 0.0;
  double peak = 0.0;
  double after = 0.0;
  double seconds = 0.0;
  {
    varnok::TfrmVarnok window;
    before = statusMegabytes("VmRSS");
    for (auto _ : state) {
      if (!resetPeak()) {
        state.SkipWithError("/proc/self/clear_refs cannot be written");
        break;
      }
      for (int i = 0; i < 12; ++i) typeKey(window, kCode[i]);
      const auto start = Clock::now();
      typeKey(window, kCode[12]);
      const auto end = Clock::now();
      QApplication::processEvents();
      seconds = std::max(seconds, std::chrono::duration<double>(end - start).count());
      peak = std::max(peak, statusMegabytes("VmHWM"));
      after = statusMegabytes("VmRSS");
      state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
  }
  // Item 0 of the largest replies is the integer 1 or an empty array, not a product:
  // the lookup ends with a logged error. The products are shown and log nothing.
  if (std::filesystem::exists(folder / "Log") != (which != 2)) {
    state.SkipWithError("the lookup logged what it should not, or not what it should");
  }
  varnok::setExecutableDirOverride({});
  if (server.requests().empty()) state.SkipWithError("the window never asked the server");
  state.counters["rss_before_MB"] = before;
  state.counters["peak_MB"] = peak;
  state.counters["rss_after_MB"] = after;
  state.counters["after_minus_before_MB"] = after - before;
  state.counters["slowest_lookup_s"] = seconds;
}

BENCHMARK(BM_KioskWorstReply)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_KioskScanToScreen)
    ->ArgName("metrics")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kScans)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // As the kiosk's own main does.
  varnok::returnLargeBlocksToSystem();
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kioskInstance.reset();
  return 0;
}
