// Starting, stopping and configuring the demo store server as a process.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "store_server_process.h"
#include "varnok/platform.h"
#include "varnok/request.h"

namespace {

using varnok::test::runStoreServerToExit;
using varnok::test::StoreServerProcess;

constexpr const char* kUsage =
    "usage: varnok-store-server --port PORT --db FILE [--host ADDR] [--import CSV] "
    "[--clock \"YYYY-MM-DD HH:MM:SS\"]\n"
    "                           [--store NAME] [--catalogue-max-age HOURS]\n"
    "       varnok-store-server --db FILE --import CSV [--clock \"YYYY-MM-DD HH:MM:SS\"]\n";
const std::string kCsv = std::string(VARNOK_TEST_DATA_DIR) + "/server/products.csv";

// Posts the kiosk's product query for one codigo with the given Authorization header and returns
// the reply body, or "no answer" when no response arrived, so a failed call shows up as a string
// mismatch instead of a dereference of an empty result.
std::string lookup(const StoreServerProcess& server, const std::string& codigo,
                   const std::string& authorization) {
  httplib::Client client("127.0.0.1", server.port());
  const httplib::Headers headers = {{"Authorization", authorization}};
  const auto result =
      client.Post("//app/buscaProduto", headers,
                  R"({"cnpj":"quorvel","codigo":")" + codigo + R"("})", "application/json");
  // An httplib result converts to false when the connection or request failed, as after the server
  // has stopped.
  return result ? result->body : "no answer";
}

// The kiosk's own token for today, as the kiosk's library derives it.
std::string kioskToken() {
  // The token is built from the local time now, so the server under test must be reading the
  // system clock, which is why these servers are started without --clock.
  const std::u16string header =
      varnok::authorizationHeader(u"quorvel", u"buscaProduto", varnok::localNow());
  // Copies each UTF-16 unit into a char, which reproduces the header text only while every
  // character is below 128.
  return std::string(header.begin(), header.end());
}

TEST(StoreServerProcess, AnswersTheKiosksTokenOnTheSystemClock) {
  StoreServerProcess server;
  EXPECT_EQ(server.baseUrl(), "http://127.0.0.1:" + std::to_string(server.port()));
  // A server started without --import holds the sample catalogue, where this code is id 1001 at
  // 21.9.
  EXPECT_EQ(lookup(server, "7891234567895", kioskToken()),
            R"({"success":true,"data":[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]})");
}

TEST(StoreServerProcess, StopsCleanlyOnTermAndInterrupt) {
  // Both signals must end the process with exit status 0.
  for (const int signalNumber : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signalNumber);
    StoreServerProcess server;
    const int port = server.port();
    EXPECT_EQ(server.stop(signalNumber), 0);
    // stop on a process that has already exited returns the status it recorded the first time.
    EXPECT_EQ(server.stop(), 0) << "a second stop reports the same exit";
    httplib::Client client("127.0.0.1", port);
    // Once the server has stopped, nothing listens on its port and the request gets no response.
    EXPECT_FALSE(client.Post("/app/buscaProduto", "{}", "application/json"));
  }
}

TEST(StoreServerProcess, ImportsACsvOverTheSampleCatalogue) {
  StoreServerProcess server({"--import", kCsv});
  // Refused lines are reported on stderr, prefixed with the CSV path and the line's number,
  // followed by one summary line; the server still starts.
  EXPECT_EQ(server.errorOutput(), kCsv + ":6: preco_venda \"abc\" is not a price such as 21.9\n" +
                                      kCsv + ": imported 4 products, refused 1 line\n");
  const std::string token = kioskToken();
  // Each code is paired with its exact reply: quotes inside a name come back escaped, a code that
  // is not in the catalogue gives an empty data array, and an imported row replaces the sample
  // entry with the same code (1001 goes from 21.9 to 24.5).
  const struct {
    const char* codigo;
    const char* reply;
  } cases[] = {
      {"7891234567895",
       R"({"success":true,"data":[{"id":1001,"nome":"Arroz Integral 5kg","preco_venda":24.5}]})"},
      {"7899999999999",
       R"({"success":true,"data":[{"id":2001,"nome":"Biscoito Recheado, Chocolate 130g","preco_venda":3.49}]})"},
      {"0000078912342",
       R"({"success":true,"data":[{"id":2002,"nome":"Suco \"Natural\" de Laranja 300ml","preco_venda":6.9}]})"},
      {"0000000000789",
       R"({"success":true,"data":[{"id":2003,"nome":"Pão de Queijo kg","preco_venda":44.9}]})"},
      {"7899999999982", R"({"success":true,"data":[]})"},
      // The rest of the sample catalogue stays.
      {"0000000000456",
       R"({"success":true,"data":[{"id":1041,"nome":"Queijo Mussarela kg","preco_venda":39.9}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codigo);
    EXPECT_EQ(lookup(server, c.codigo, token), c.reply);
  }
}

// An installed server's catalogue is refreshed by a second run on its database.
TEST(StoreServerProcess, ImportsWithoutAPortIntoTheDatabaseOfARunningServer) {
  StoreServerProcess server;
  const std::string token = kioskToken();
  EXPECT_EQ(lookup(server, "7899999999999", token), R"({"success":true,"data":[]})");
  // Without --port the program imports into the given database and exits, and the server already
  // running on that file sees the new rows on its next lookup.
  const auto import = runStoreServerToExit({"--db", server.db().string(), "--import", kCsv});
  EXPECT_EQ(import.exitStatus, 0);
  // An import-only run writes nothing to stdout; its reports go to stderr even when the exit
  // status is 0.
  EXPECT_EQ(import.output, "");
  EXPECT_EQ(import.errorOutput, kCsv + ":6: preco_venda \"abc\" is not a price such as 21.9\n" +
                                    kCsv + ": imported 4 products, refused 1 line\n");
  EXPECT_EQ(
      lookup(server, "7899999999999", token),
      R"({"success":true,"data":[{"id":2001,"nome":"Biscoito Recheado, Chocolate 130g","preco_venda":3.49}]})");
}

// A hostile line costs the import no more than a good one: reported, skipped, and the
// rest imported beside the running server.
TEST(StoreServerProcess, ImportSkipsALongLineBesideARunningServer) {
  StoreServerProcess server;
  const std::filesystem::path csv = server.db().parent_path() / "long-line.csv";
  {
    // The block closes the stream, so the file is flushed before the import reads it.
    std::ofstream out(csv, std::ios::binary);
    // The second line has 1 + 1,000,000 digits plus ",Longo,1,1" (10 bytes), which is the 1000011
    // bytes the report gives, not counting the newline.
    out << "codigo,nome,preco_venda,id\n"
        << "7" << std::string(1'000'000, '8') << ",Longo,1,1\n"
        << "7899999999999,Biscoito,3.49,2001\n";
  }
  const auto import =
      runStoreServerToExit({"--db", server.db().string(), "--import", csv.string()});
  EXPECT_EQ(import.exitStatus, 0);
  // The report quotes only the first 40 bytes of the long line, the 7 and 39 eights, followed by
  // "...".
  EXPECT_EQ(import.errorOutput, csv.string() +
                                    ":2: line too long (1000011 bytes, at most 4096): 7" +
                                    std::string(39, '8') + "...\n" + csv.string() +
                                    ": imported 1 products, refused 1 line\n");
  EXPECT_EQ(lookup(server, "7899999999999", kioskToken()),
            R"({"success":true,"data":[{"id":2001,"nome":"Biscoito","preco_venda":3.49}]})");
}

TEST(StoreServerProcess, KeepsItsProductsAcrossARestart) {
  // The process id keeps concurrent runs from sharing a file, and removing it first makes the
  // first server start on an empty database.
  const std::filesystem::path db =
      testing::TempDir() + "varnok-restart-" + std::to_string(getpid()) + ".db";
  std::filesystem::remove(db);
  const std::string arroz =
      R"({"success":true,"data":[{"id":1001,"nome":"Arroz Integral 5kg","preco_venda":24.5}]})";
  {
    // The inner scope destroys the first server before the second opens the same file.
    StoreServerProcess first(db, {"--import", kCsv});
    EXPECT_EQ(lookup(first, "7891234567895", kioskToken()), arroz);
  }
  // The sample catalogue goes only into an empty database: the imported price stays.
  StoreServerProcess second(db, {});
  EXPECT_EQ(lookup(second, "7891234567895", kioskToken()), arroz);
  EXPECT_EQ(
      lookup(second, "0000000000456", kioskToken()),
      R"({"success":true,"data":[{"id":1041,"nome":"Queijo Mussarela kg","preco_venda":39.9}]})");
  EXPECT_EQ(second.errorOutput(), "");
  EXPECT_EQ(second.stop(), 0);
  std::filesystem::remove(db);
}

TEST(StoreServerProcess, ExplainsItsCommandLineAndRefusesWhatItCannotStartWith) {
  StoreServerProcess busy;
  // Beside the running server's database, so that it goes away with its folder.
  const std::string db = (busy.db().parent_path() / "other.db").string();
  const std::string missingCsv = std::string(VARNOK_TEST_DATA_DIR) + "/server/absent.csv";
  const std::string busyPort = std::to_string(busy.port());
  // A command-line error prints the program name and the reason to stderr, followed by the full
  // usage text.
  const auto usage = [](const std::string& reason) {
    return "varnok-store-server: " + reason + "\n" + kUsage;
  };
  const std::string required = "--port and --db are required";
  // Exit status 2 marks a command line that is refused, with the usage text; status 1 marks a
  // start that fails afterwards, such as a missing CSV or a port already taken, with no usage
  // text.
  const struct {
    std::vector<std::string> args;
    int exitStatus;
    std::string errorOutput;
  } cases[] = {
      {{}, 2, usage(required)},
      {{"--port", "0"}, 2, usage(required)},
      {{"--db", db}, 2, usage(required)},
      {{"--port", "65536", "--db", db}, 2, usage("--port takes 0 to 65535, not 65536")},
      {{"--port", "80x", "--db", db}, 2, usage("--port takes 0 to 65535, not 80x")},
      {{"--port", "0", "--db", db, "--verbose"}, 2, usage("unknown option --verbose")},
      {{"--port", "0", "--db", db, "--import"}, 2, usage("--import needs a value")},
      {{"--port", "0", "--db", db, "--clock", "2025-02-30 10:00:00"},
       2,
       usage("--clock takes \"YYYY-MM-DD HH:MM:SS\", not 2025-02-30 10:00:00")},
      {{"--port", "0", "--db", db, "--store", std::string(257, 'x')},
       2,
       usage("--store takes a name of up to 256 bytes")},
      {{"--port", "0", "--db", db, "--catalogue-max-age", "0"},
       2,
       usage("--catalogue-max-age takes 1 to 8784 hours, not 0")},
      {{"--port", "0", "--db", db, "--catalogue-max-age", "36h"},
       2,
       usage("--catalogue-max-age takes 1 to 8784 hours, not 36h")},
      {{"--port", "0", "--db", db, "--import", missingCsv},
       1,
       "varnok-store-server: cannot open " + missingCsv + "\n"},
      {{"--port", busyPort, "--db", db},
       1,
       "varnok-store-server: cannot listen on 127.0.0.1:" + busyPort + "\n"},
  };
  // --help needs neither --port nor --db; it prints the usage text to stdout and exits with status
  // 0.
  const auto help = runStoreServerToExit({"--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.output, kUsage);
  EXPECT_EQ(help.errorOutput, "");
  for (const auto& c : cases) {
    std::string shown;
    // The joined arguments label each case in failure messages.
    for (const auto& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    const auto run = runStoreServerToExit(c.args);
    EXPECT_EQ(run.exitStatus, c.exitStatus);
    EXPECT_EQ(run.errorOutput, c.errorOutput);
    // No refused run writes anything to stdout.
    EXPECT_EQ(run.output, "");
  }
}

}  // namespace
