// The demo store server: answers the kiosk's product lookups and stores its check
// records, over HTTP on 127.0.0.1 (unless told otherwise) and a SQLite file.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalogue.h"
#include "csv_import.h"
#include "http_server.h"
#include "store_database.h"
#include "store_metrics.h"
#include "store_service.h"
#include "varnok/platform.h"

namespace {

using namespace varnok::store;

constexpr const char* kUsage =
    "usage: varnok-store-server --port PORT --db FILE [--host ADDR] [--import CSV] "
    "[--clock \"YYYY-MM-DD HH:MM:SS\"]\n"
    "                           [--store NAME] [--catalogue-max-age HOURS]\n"
    "       varnok-store-server --db FILE --import CSV [--clock \"YYYY-MM-DD HH:MM:SS\"]";
constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;
// Each batch of an import is one transaction: short enough that a check record waits
// for it only a moment, long enough that committing costs little.
constexpr std::size_t kImportBatch = 2000;

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string db;
  std::optional<std::string> import;
  std::optional<varnok::LocalDateTime> clock;
  // The store label of /metrics; the host name when not given or empty.
  std::string store;
  int catalogueMaxAgeHours = 36;
};

// The longest store name the metrics take; the label writer cuts there too.
constexpr std::size_t kMaxStoreNameBytes = 256;
// A catalogue may be allowed to age up to a year.
constexpr int kMaxCatalogueAgeHours = 24 * 366;

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::optional<int> parsePort(std::string_view text) {
  int port = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return std::nullopt;
  }
  return port;
}

std::optional<varnok::LocalDateTime> parseClock(const std::string& text) {
  varnok::LocalDateTime t;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &t.year, &t.month, &t.day, &t.hour,
                  &t.minute, &t.second, &tail) != 6) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{t.year},
                                         std::chrono::month{static_cast<unsigned>(t.month)},
                                         std::chrono::day{static_cast<unsigned>(t.day)}};
  if (!date.ok() || t.hour > 23 || t.minute > 59 || t.second > 59 || t.hour < 0 || t.minute < 0 ||
      t.second < 0) {
    return std::nullopt;
  }
  return t;
}

// Returns nothing after writing why the command line is wrong.
std::optional<Options> parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    constexpr std::string_view kKnown[] = {
        "--host", "--port", "--db", "--import", "--clock", "--store", "--catalogue-max-age"};
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown)) {
      std::cerr << "varnok-store-server: unknown option " << name << '\n';
      return std::nullopt;
    }
    if (i + 1 >= argc) {
      std::cerr << "varnok-store-server: " << name << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    if (name == "--host") {
      options.host = value;
    } else if (name == "--port") {
      const auto port = parsePort(value);
      if (!port) {
        std::cerr << "varnok-store-server: --port takes 0 to 65535, not " << value << '\n';
        return std::nullopt;
      }
      options.port = *port;
    } else if (name == "--db") {
      options.db = value;
    } else if (name == "--import") {
      options.import = value;
    } else if (name == "--store") {
      // Empty: the host name, as the packaged unit passes an unset name.
      if (value.size() > kMaxStoreNameBytes) {
        std::cerr << "varnok-store-server: --store takes a name of up to " << kMaxStoreNameBytes
                  << " bytes\n";
        return std::nullopt;
      }
      options.store = value;
    } else if (name == "--catalogue-max-age") {
      int hours = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), hours);
      if (ec != std::errc() || end != value.data() + value.size() || hours < 1 ||
          hours > kMaxCatalogueAgeHours) {
        std::cerr << "varnok-store-server: --catalogue-max-age takes 1 to " << kMaxCatalogueAgeHours
                  << " hours, not " << value << '\n';
        return std::nullopt;
      }
      options.catalogueMaxAgeHours = hours;
    } else {
      options.clock = parseClock(value);
      if (!options.clock) {
        std::cerr << "varnok-store-server: --clock takes \"YYYY-MM-DD HH:MM:SS\", not " << value
                  << '\n';
        return std::nullopt;
      }
    }
  }
  // Without a port the server only imports; that may run beside a server that serves
  // the same database.
  if (options.db.empty() || (options.port < 0 && !options.import)) {
    std::cerr << "varnok-store-server: --port and --db are required\n";
    return std::nullopt;
  }
  if (options.store.empty()) options.store = hostName();
  return options;
}

// Standard output carries the address line and then one line per request; lines from
// the worker threads must not interleave, and a reader must see each one at once.
std::mutex outputMutex;
void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

// Seconds since the epoch of the server's clock (--clock included), so that a test can
// stamp an import with another day.
double clockNow() {
  const varnok::LocalDateTime now = varnok::localNow();
  std::tm local{};
  local.tm_year = now.year - 1900;
  local.tm_mon = now.month - 1;
  local.tm_mday = now.day;
  local.tm_hour = now.hour;
  local.tm_min = now.minute;
  local.tm_sec = now.second;
  local.tm_isdst = -1;
  return static_cast<double>(std::mktime(&local));
}

// The embedded sample catalogue fills an empty database; a CSV then adds to it. Each
// load leaves its record for the metrics, a CSV that cannot be read to its end a failed
// one.
void loadProducts(StoreDatabase& database, const std::optional<std::string>& csv) {
  if (!database.hasProducts()) {
    std::vector<Product> products;
    for (const CatalogueEntry& entry : sampleCatalogue()) {
      products.push_back({entry.codigo, entry.nome, entry.precoVenda, entry.id});
    }
    database.putProducts(products);
    database.recordImport({clockNow(), true, static_cast<std::int64_t>(products.size()), 0});
  }
  if (!csv) return;
  CsvTotals totals;
  try {
    totals = importProductCsv(
        *csv, kImportBatch, [&](std::span<const Product> batch) { database.putProducts(batch); },
        [&](const CsvProblem& problem) {
          std::cerr << *csv << ':' << problem.line << ": " << problem.message << '\n';
        });
  } catch (const std::exception&) {
    database.recordImport({clockNow(), false, 0, 0});
    throw;
  }
  database.recordImport({clockNow(), true, static_cast<std::int64_t>(totals.products),
                         static_cast<std::int64_t>(totals.problems)});
  std::cerr << *csv << ": imported " << totals.products << " products, refused " << totals.problems
            << (totals.problems == 1 ? " line\n" : " lines\n");
}

bool knownPath(const std::string& path) {
  for (const char* known : {"/app/buscaProduto", "//app/buscaProduto", "/app/salvarProdutoCheck",
                            "//app/salvarProdutoCheck"}) {
    if (path == known) return true;
  }
  return false;
}

bool isCheckPath(const std::string& path) {
  return path == "/app/salvarProdutoCheck" || path == "//app/salvarProdutoCheck";
}

HttpAnswer answerOf(Reply reply) {
  return {reply.status, std::move(reply.body), std::move(reply.outcome), {}};
}

// Words of a log line's last field: a message that echoes a client's path must not
// split the line or fill the journal.
std::string outcomeForLog(std::string text) {
  constexpr std::size_t kMaxShown = 120;
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

void logRequest(const HttpLogEntry& entry, StoreMetrics& metrics) {
  metrics.observe(entry.path, entry.status, entry.outcome, entry.took);
  const std::string status = entry.status ? std::to_string(entry.status) : "-";
  const auto field = [](const std::string& text) {
    return text.empty() ? std::string("-") : printableForLog(text.substr(0, 200));
  };
  printLine(timestampText(varnok::localNow()) + ' ' + entry.address + ' ' + field(entry.method) +
            ' ' + field(entry.path) + ' ' + status + ' ' + codigoForLog(entry.body) + ' ' +
            outcomeForLog(entry.outcome));
}

// Check records are written on a thread of their own, off the event loop: a record may
// wait for an import's batch, and nothing else must wait behind it. Lookups run on the
// event loop itself: in WAL mode a reader never waits for a writer, and a lookup by key
// takes microseconds, less than handing it to another thread and back. Each side has a
// database connection of its own.
//
// /metrics is written on a third thread with a connection of its own, so that a scrape
// never holds up a lookup; the catalogue's state is read from the database at most once
// a second, however often it is scraped.
class Workers {
 public:
  Workers(const std::string& db, StoreMetrics& metrics)
      : lookups_(db),
        checks_(db),
        catalogue_(db),
        lookupService_(lookups_),
        checkService_(checks_),
        metrics_(metrics) {}

  void dispatch(HttpRequest request, std::function<void(HttpAnswer)> done) {
    if (routeOf(request.path) == "/metrics") {
      if (request.method != "GET") {
        const std::string message = "Método não permitido: " + request.method;
        return done({405, failureEnvelope(message), "refused request: " + message, "GET"});
      }
      boost::asio::post(metricsThread_, [this, done = std::move(done)] {
        try {
          done({200, metrics_.render(catalogueState()), "served", {}, kExpositionType});
        } catch (const std::exception& error) {
          const std::string message = std::string("metrics: ") + error.what();
          done({500, failureEnvelope(message), "failed: " + message, {}});
        }
      });
      return;
    }
    // Unknown paths and other methods are refused before any body is looked at.
    if (!knownPath(request.path)) {
      const std::string message = "Recurso não encontrado: " + request.path;
      return done({404, failureEnvelope(message), "refused request: " + message, {}});
    }
    if (request.method != "POST") {
      const std::string message = "Método não permitido: " + request.method;
      return done({405, failureEnvelope(message), "refused request: " + message, "POST"});
    }
    if (!isCheckPath(request.path)) {
      return done(answerOf(lookupService_.lookupProduct(request.authorization, request.body)));
    }
    boost::asio::post(checkThread_, [this, request = std::move(request), done = std::move(done)] {
      done(answerOf(checkService_.saveProductCheck(request.authorization, request.body)));
    });
  }

  // Lets the queued check records and scrapes finish; their answers go nowhere once the
  // server stopped.
  void join() {
    checkThread_.join();
    metricsThread_.join();
  }

 private:
  static constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

  // Runs on the metrics thread alone.
  const CatalogueState& catalogueState() {
    const auto now = std::chrono::steady_clock::now();
    if (!catalogueRead_ || now - *catalogueRead_ >= std::chrono::seconds(1)) {
      catalogueState_ = catalogue_.catalogueState();
      catalogueRead_ = now;
    }
    return catalogueState_;
  }

  StoreDatabase lookups_;
  StoreDatabase checks_;
  StoreDatabase catalogue_;
  StoreService lookupService_;
  StoreService checkService_;
  StoreMetrics& metrics_;
  CatalogueState catalogueState_;
  std::optional<std::chrono::steady_clock::time_point> catalogueRead_;
  boost::asio::thread_pool checkThread_{1};
  boost::asio::thread_pool metricsThread_{1};
};

int serve(const Options& options) {
  {
    StoreDatabase database(options.db);
    loadProducts(database, options.import);
  }
  StoreMetrics metrics(
      {options.store, VARNOK_VERSION, std::chrono::hours(options.catalogueMaxAgeHours)});
  Workers workers(options.db, metrics);
  HttpServer server(
      HttpLimits{},
      [&workers](HttpRequest request, std::function<void(HttpAnswer)> done) {
        workers.dispatch(std::move(request), std::move(done));
      },
      [&metrics](const HttpLogEntry& entry) { logRequest(entry, metrics); });
  const int port = server.bind(options.host, options.port);
  if (port < 0) {
    std::cerr << "varnok-store-server: cannot listen on " << options.host << ':' << options.port
              << '\n';
    return kFailureExit;
  }
  server.start();
  // An IPv6 address goes between brackets in a URL.
  const bool ipv6 = options.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? '[' + options.host + ']' : options.host;
  printLine("listening on http://" + host + ':' + std::to_string(port));

  // SIGTERM and SIGINT are taken by sigwait on this thread; no other thread sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  workers.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << kUsage << '\n';
    return 0;
  }
  const auto options = parseOptions(argc, argv);
  if (!options) {
    std::cerr << kUsage << '\n';
    return kUsageExit;
  }
  if (options->clock) {
    const varnok::LocalDateTime fixed = *options->clock;
    varnok::setClock([fixed] { return fixed; });
  }
  try {
    if (options->port < 0) {
      StoreDatabase database(options->db);
      loadProducts(database, options->import);
      return 0;
    }
    return serve(*options);
  } catch (const std::exception& error) {
    std::cerr << "varnok-store-server: " << error.what() << '\n';
    return kFailureExit;
  }
}
