// The store server's /metrics: its labels, what it counts, and the real server scraped
// over HTTP on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "store_metrics.h"
#include "store_server_process.h"
#include "varnok/platform.h"
#include "varnok/request.h"

namespace varnok::store {
namespace {

using test::runStoreServerToExit;
using test::StoreServerProcess;
using namespace std::chrono_literals;

// VARNOK_TEST_DATA_DIR comes from the build; with ".absent" appended, this path names the file
// that the failing import cannot read.
const std::string kCsv = std::string(VARNOK_TEST_DATA_DIR) + "/server/products.csv";

// The value of one series in an exposition, or -1 when it is not there.
double valueOf(const std::string& text, const std::string& series) {
  // Matching starts at the preceding newline and ends at the space, so a series is found only at
  // the start of a line and never as the prefix of a longer name. Labels must be in the
  // exposition's exact order, and a series on the very first line is not found.
  const std::size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // Skips the newline, the series and the space: for text "\nup 1\n" and series "up", at is 0, the
  // read starts at index 4, and stod reads "1\n" as 1.
  return std::stod(text.substr(at + series.size() + 2));
}

// routeOf keeps only the two resources and /metrics, folding the double-slash form into the single
// one. A query string, any other path, "-" and the empty path all become "other".
TEST(StoreMetricsLabels, RoutesAndOutcomesComeFromFixedSets) {
  const struct {
    std::string_view path;
    std::string_view route;
  } routes[] = {{"/app/buscaProduto", "/app/buscaProduto"},
                {"//app/buscaProduto", "/app/buscaProduto"},
                {"//app/salvarProdutoCheck", "/app/salvarProdutoCheck"},
                {"/metrics", "/metrics"},
                {"/metrics?x=1", "other"},
                {"/etc/passwd", "other"},
                {"-", "other"},
                {"", "other"}};
  for (const auto& c : routes) EXPECT_EQ(routeOf(c.path), c.route) << c.path;

  using Labels = std::pair<std::string_view, std::string_view>;
  // Each outcome text maps to served, failed or refused with its reason. An unknown refusal reason
  // or empty text maps to other with no reason.
  const struct {
    std::string_view outcome;
    Labels labels;
  } outcomes[] = {
      {"served", {"served", ""}},
      {"failed: database is locked", {"failed", ""}},
      {"refused token: Autorização inválida", {"refused", "token"}},
      {"refused store: Campo \"cnpj\" ausente", {"refused", "store"}},
      {"refused request: Recurso não encontrado: /x", {"refused", "request"}},
      {"refused time: headers within 5 s", {"refused", "time"}},
      {"refused size: body over 65536 bytes", {"refused", "size"}},
      {"refused connection: 32 connections open from this address", {"refused", "connection"}},
      {"refused whatever: new words", {"other", ""}},
      {"", {"other", ""}},
  };
  for (const auto& c : outcomes) EXPECT_EQ(outcomeOf(c.outcome), c.labels) << c.outcome;
}

TEST(StoreMetrics, CountsWhatTheRequestLogSays) {
  // 48h is the catalogue's maximum age, rendered below as 48 × 3600 = 172800 seconds.
  StoreMetrics metrics({"Loja 7", "9.9.9", 48h});
  // Of the timed lookups, 300 µs and 100 µs fall in the 0.001 s bucket and 2 ms does not, so that
  // bucket reads 2 out of a count of 3.
  metrics.observe("//app/buscaProduto", 200, "served", 300us);
  metrics.observe("//app/buscaProduto", 200, "served", 2ms);
  metrics.observe("//app/buscaProduto", 200, "refused token: x", 100us);
  // Refused on the way in: counted, but it has no time.
  metrics.observe("/app/buscaProduto", 413, "refused size: body over 65536 bytes", 0ns);
  // Connections refused before any request carry route "-". The per-address refusal counts as
  // address_limit and the server-wide one as server_limit, giving 2 and 1.
  metrics.observe("-", 0, "refused connection: 32 connections open from this address", 0ns);
  metrics.observe("-", 0, "refused connection: 512 connections open, the most there may be", 0ns);
  metrics.observe("-", 0, "refused connection: 32 connections open from this address", 0ns);
  // render takes the product count, the last import (at time 1000.5, failed) and the time of the
  // last successful import.
  const std::string text =
      metrics.render({53, CatalogueImport{1000.5, false, 0, 0}, std::optional<double>(900)});
  const std::string store = "store=\"Loja 7\"";
  const auto requests = [&](const char* route, const char* outcome, const char* reason) {
    return valueOf(text, std::string("varnok_store_requests_total{") + store + ",outcome=\"" +
                             outcome + "\",reason=\"" + reason + "\",route=\"" + route + "\"}");
  };
  EXPECT_EQ(requests("/app/buscaProduto", "served", ""), 2) << text;
  EXPECT_EQ(requests("/app/buscaProduto", "refused", "token"), 1);
  EXPECT_EQ(requests("/app/buscaProduto", "refused", "size"), 1);
  // The zero-time 413 is counted among the requests but not among the durations, which stay at the
  // three timed lookups.
  EXPECT_EQ(valueOf(text, "varnok_store_request_duration_seconds_count{" + store +
                              ",route=\"/app/buscaProduto\"}"),
            3);
  EXPECT_EQ(valueOf(text, "varnok_store_request_duration_seconds_bucket{" + store +
                              ",route=\"/app/buscaProduto\",le=\"0.001\"}"),
            2);
  EXPECT_EQ(valueOf(text, "varnok_store_connections_refused_total{" + store +
                              ",reason=\"address_limit\"}"),
            2);
  EXPECT_EQ(valueOf(text, "varnok_store_connections_refused_total{" + store +
                              ",reason=\"server_limit\"}"),
            1);
  EXPECT_EQ(valueOf(text, "varnok_store_info{" + store + ",version=\"9.9.9\"}"), 1);
  EXPECT_EQ(valueOf(text, "varnok_store_catalogue_products{" + store + "}"), 53);
  EXPECT_EQ(valueOf(text, "varnok_store_last_import_timestamp_seconds{" + store + "}"), 1000.5);
  EXPECT_EQ(valueOf(text, "varnok_store_last_import_success{" + store + "}"), 0);
  EXPECT_EQ(valueOf(text, "varnok_store_last_successful_import_timestamp_seconds{" + store + "}"),
            900);
  EXPECT_EQ(valueOf(text, "varnok_store_catalogue_max_age_seconds{" + store + "}"), 172800);

  // No import at all reads as one long ago: the catalogue is stale.
  const std::string never = metrics.render({0, std::nullopt, std::nullopt});
  // With no import, the successful-import timestamp reads 0, the epoch, and success reads 0.
  EXPECT_EQ(valueOf(never, "varnok_store_last_successful_import_timestamp_seconds{" + store + "}"),
            0);
  EXPECT_EQ(valueOf(never, "varnok_store_last_import_success{" + store + "}"), 0);
}

// Signs with the library's own header function and the real local time, since this server runs
// without --clock. Narrowing each UTF-16 unit to char keeps only its low byte, which is faithful
// only for ASCII.
std::string kioskToken() {
  const std::u16string header = authorizationHeader(u"quorvel", u"buscaProduto", localNow());
  return std::string(header.begin(), header.end());
}

// Returns "no answer" when the scrape fails or is not a 200, which the retry loop in
// CountsRefusedConnectionsByReason checks for; contentType is filled only on success.
std::string scrape(const StoreServerProcess& server, std::string* contentType = nullptr) {
  httplib::Client client("127.0.0.1", server.port());
  const auto result = client.Get("/metrics");
  if (!result || result->status != 200) return "no answer";
  if (contentType != nullptr) *contentType = result->get_header_value("Content-Type");
  return result->body;
}

// Writes the scrape to a file and feeds it to promtool's check metrics on standard input, merging
// its errors into the output. An empty string means exit status 0 with nothing printed.
std::string promtoolCheck(const std::string& text, const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "scrape.prom";
  std::ofstream(file, std::ios::binary) << text;
  const std::string command =
      std::string(VARNOK_PROMTOOL) + " check metrics < '" + file.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    output.append(buffer, got);
  }
  const int status = ::pclose(pipe);
  // Any other pclose status is put in front, so a failure shows it together with promtool's words.
  return status == 0 ? output : "exit " + std::to_string(status) + ": " + output;
}

TEST(StoreServerMetrics, CountsRequestsAndTheCatalogueAsPrometheusReadsThem) {
  // The store name holds quotes, which must come out escaped in every label; --catalogue-max-age
  // is given in hours, and 48 gives 172800 seconds.
  StoreServerProcess server({"--store", "Loja \"7\"", "--catalogue-max-age", "48"});
  httplib::Client client("127.0.0.1", server.port());
  const std::string body = R"({"cnpj":"quorvel","codigo":"7891234567895"})";
  ASSERT_TRUE(client.Post("//app/buscaProduto", {{"Authorization", kioskToken()}}, body,
                          "application/json"));
  ASSERT_TRUE(client.Post("//app/buscaProduto", {{"Authorization", "Basic wrong"}}, body,
                          "application/json"));
  // An unknown path counts under route "other". POST /metrics is refused with 405 and Allow: GET,
  // and it is counted under /metrics.
  ASSERT_TRUE(client.Post("/secret", body, "application/json"));
  const auto post = client.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET");

  std::string contentType;
  const std::string text = scrape(server, &contentType);
  EXPECT_EQ(contentType, "text/plain; version=0.0.4; charset=utf-8");
  // The label value as exposed, with each quote escaped by a backslash.
  const std::string store = "store=\"Loja \\\"7\\\"\"";
  const auto requests = [&](const char* route, const char* outcome, const char* reason) {
    return valueOf(text, std::string("varnok_store_requests_total{") + store + ",outcome=\"" +
                             outcome + "\",reason=\"" + reason + "\",route=\"" + route + "\"}");
  };
  EXPECT_EQ(requests("/app/buscaProduto", "served", ""), 1) << text;
  EXPECT_EQ(requests("/app/buscaProduto", "refused", "token"), 1);
  EXPECT_EQ(requests("other", "refused", "request"), 1);
  EXPECT_EQ(requests("/metrics", "refused", "request"), 1);
  EXPECT_EQ(valueOf(text, "varnok_store_catalogue_products{" + store + "}"),
            static_cast<double>(sampleCatalogue().size()));
  // The sample catalogue is loaded, and its import is counted as a success stamped within the last
  // minute.
  EXPECT_EQ(valueOf(text, "varnok_store_last_import_success{" + store + "}"), 1);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double imported =
      valueOf(text, "varnok_store_last_successful_import_timestamp_seconds{" + store + "}");
  EXPECT_GT(imported, now - 60);
  EXPECT_LE(imported, now);
  EXPECT_EQ(valueOf(text, "varnok_store_catalogue_max_age_seconds{" + store + "}"), 172800);
  // The database's folder serves as a scratch place for the scrape file.
  EXPECT_EQ(promtoolCheck(text, server.db().parent_path()), "");
}

// An import run beside the server, stamped by --clock two days back, is what the server
// reports as its catalogue's age; a failed one after it is the last import, but not the
// last successful one.
TEST(StoreServerMetrics, ReportsTheImportsThatRanBesideIt) {
  // The first server only creates the database; it is stopped before the imports run against the
  // same file.
  StoreServerProcess first;
  const std::string db = first.db().string();
  first.stop();
  // Two days back in local time, formatted as --clock expects, so the import is stamped with that
  // moment.
  const std::time_t twoDaysAgo = std::time(nullptr) - 2 * 24 * 60 * 60;
  std::tm local{};
  localtime_r(&twoDaysAgo, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const auto imported = runStoreServerToExit({"--db", db, "--import", kCsv, "--clock", stamp});
  ASSERT_EQ(imported.exitStatus, 0) << imported.errorOutput;
  // The missing file makes this later import exit 1, so it becomes the last import but not the
  // last successful one.
  const auto failed = runStoreServerToExit({"--db", db, "--import", kCsv + ".absent"});
  ASSERT_EQ(failed.exitStatus, 1) << failed.errorOutput;

  StoreServerProcess server(db, {"--store", "s"});
  const std::string text = scrape(server);
  // An empty --store name falls back to the host name in the store label.
  StoreServerProcess unnamed(db, {"--store", ""});
  char host[256] = {};
  // The size minus one and the zeroed array keep a terminating zero even if the name is cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_NE(scrape(unnamed).find(std::string("varnok_store_info{store=\"") + host + "\""),
            std::string::npos)
      << "an empty name is the host name";
  // Exact equality holds because the stamp is in whole seconds, like twoDaysAgo.
  EXPECT_EQ(valueOf(text, "varnok_store_last_successful_import_timestamp_seconds{store=\"s\"}"),
            static_cast<double>(twoDaysAgo))
      << text;
  EXPECT_EQ(valueOf(text, "varnok_store_last_import_success{store=\"s\"}"), 0);
  // The failed import ran on the real clock, so its time falls within the last minute.
  EXPECT_GE(valueOf(text, "varnok_store_last_import_timestamp_seconds{store=\"s\"}"),
            static_cast<double>(std::time(nullptr) - 60));
}

// A connection past the cap of one address is counted under its reason; once the
// address's connections are closed, /metrics answers again at once.
TEST(StoreServerMetrics, CountsRefusedConnectionsByReason) {
  StoreServerProcess server({"--store", "s"});
  std::vector<int> sockets;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 33; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(fd);
  }
  // Waits for the address line and the refusal line, so the count is recorded before the scrape.
  server.outputWithLines(2);  // the address line and the refusal
  // The scrape comes from the same address, so the held connections are closed first; the retry
  // covers the moments before the server notices them closing.
  for (const int fd : sockets) ::close(fd);
  std::string text = "no answer";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (text == "no answer" && std::chrono::steady_clock::now() < deadline) {
    text = scrape(server);
    if (text == "no answer") std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(
      valueOf(text, "varnok_store_connections_refused_total{store=\"s\",reason=\"address_limit\"}"),
      1)
      << text;
  // The server-wide reason is still exposed, with the value 0.
  EXPECT_EQ(
      valueOf(text, "varnok_store_connections_refused_total{store=\"s\",reason=\"server_limit\"}"),
      0);
}

}  // namespace
}  // namespace varnok::store
