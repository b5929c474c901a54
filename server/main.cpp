// The demo store server: answers the kiosk's product lookups and stores its check
// records, over HTTP on 127.0.0.1 (unless told otherwise) and a SQLite file.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "catalogue.h"
#include "csv_import.h"
#include "http_server.h"
#include "store_database.h"
#include "store_service.h"
#include "varnok/platform.h"

namespace {

using namespace varnok::store;

constexpr const char* kUsage =
    "usage: varnok-store-server --port PORT --db FILE [--host ADDR] [--import CSV] "
    "[--clock \"YYYY-MM-DD HH:MM:SS\"]\n"
    "       varnok-store-server --db FILE --import CSV";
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
};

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
    constexpr std::string_view kKnown[] = {"--host", "--port", "--db", "--import", "--clock"};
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
  return options;
}

// Standard output carries the address line and then one line per request; lines from
// the worker threads must not interleave, and a reader must see each one at once.
std::mutex outputMutex;
void printLine(const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line << std::endl;
}

void loadProducts(StoreDatabase& database, const std::optional<std::string>& csv) {
  if (!database.hasProducts()) {
    std::vector<Product> products;
    for (const CatalogueEntry& entry : sampleCatalogue()) {
      products.push_back({entry.codigo, entry.nome, entry.precoVenda, entry.id});
    }
    database.putProducts(products);
  }
  if (!csv) return;
  const CsvTotals totals = importProductCsv(
      *csv, kImportBatch, [&](std::span<const Product> batch) { database.putProducts(batch); },
      [&](const CsvProblem& problem) {
        std::cerr << *csv << ':' << problem.line << ": " << problem.message << '\n';
      });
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

void logRequest(const HttpLogEntry& entry) {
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
class Workers {
 public:
  explicit Workers(const std::string& db)
      : lookups_(db), checks_(db), lookupService_(lookups_), checkService_(checks_) {}

  void dispatch(HttpRequest request, std::function<void(HttpAnswer)> done) {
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

  // Lets the queued check records finish; their answers go nowhere once the server
  // stopped.
  void join() { checkThread_.join(); }

 private:
  StoreDatabase lookups_;
  StoreDatabase checks_;
  StoreService lookupService_;
  StoreService checkService_;
  boost::asio::thread_pool checkThread_{1};
};

int serve(const Options& options) {
  {
    StoreDatabase database(options.db);
    loadProducts(database, options.import);
  }
  Workers workers(options.db);
  HttpServer server(
      HttpLimits{},
      [&workers](HttpRequest request, std::function<void(HttpAnswer)> done) {
        workers.dispatch(std::move(request), std::move(done));
      },
      logRequest);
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
