// The demo store server as the kiosk meets it: a real process on 127.0.0.1, spoken to
// with hand-built HTTP requests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "store_server_process.h"
#include "varnok/token_suffix.h"

namespace {

using varnok::test::StoreServerProcess;

constexpr const char* kLookup = "//app/buscaProduto";
constexpr const char* kCheck = "//app/salvarProdutoCheck";
// Every test server but one runs on this frozen local time, so that tokens and
// arrival times are known in advance.
constexpr const char* kFrozenClock = "2025-12-09 12:00:00";
// The frozen clock's date as ddmmyy: 2025-12-09 gives day 09, month 12 and year 25, so "091225" is
// the date in every token the frozen server accepts as today's.
constexpr const char* kToday = "091225";

// The kiosk's token, derived here with OpenSSL alone so that the server's derivation is
// checked against an independent one: MD5 of store + segment + ddmmyy + suffix.
std::string token(std::string_view store, std::string_view segment, std::string_view ddmmyy) {
  // The parts are joined with no separator: store "quorvel", segment "buscaProduto" and "091225"
  // give "quorvelbuscaProduto091225", and the suffix follows.
  const std::string source =
      std::string(store) + std::string(segment) + std::string(ddmmyy) + varnok::kTokenSuffixAscii;
  // EVP_MAX_MD_SIZE holds any digest; for MD5, EVP_Digest writes 16 bytes and sets size to 16.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(source.data(), source.size(), digest, &size, EVP_md5(), nullptr);
  // The prefix has no space after it; the "blank after Basic" case shows that a space there makes
  // the token invalid.
  std::string hex = "Basic";
  for (unsigned int i = 0; i < size; ++i) {
    constexpr char kDigits[] = "0123456789abcdef";
    // Each byte becomes two lowercase hex digits, high nibble first: 0xA7 gives 'a' then '7'. The
    // token is therefore "Basic" followed by 32 characters.
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// Today's tokens under the frozen clock; the store argument lets a test sign for a store other
// than the one named in the body.
std::string lookupToken(std::string_view store = "quorvel") {
  return token(store, "buscaProduto", kToday);
}
std::string checkToken(std::string_view store = "quorvel") {
  return token(store, "salvarProdutoCheck", kToday);
}

// Holds only what the tests compare: status is 0 when no HTTP answer came back, and allow is empty
// when the response has no Allow header.
struct Answer {
  int status = 0;
  std::string body;
  std::string allow;
};

Answer send(const StoreServerProcess& server, const std::string& method, const std::string& path,
            const std::string& body, const std::optional<std::string>& authorization) {
  // A new client per call, so no two requests share a connection.
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers headers;
  // std::nullopt sends no Authorization header, while an empty string adds the header with an
  // empty value; ChecksTheDailyToken expects both to be reported as missing.
  if (authorization) headers.emplace("Authorization", *authorization);
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  request.body = body;
  // Content-Type is set only when there is a body, so the bodiless GET, DELETE and empty POST
  // cases go without it.
  if (!body.empty()) request.set_header("Content-Type", "application/json");
  const httplib::Result result = client.send(request);
  // A transport failure yields a default Answer, whose status 0 fails any comparison with a real
  // status code.
  if (!result) return {};
  return {result->status, result->body, result->get_header_value("Allow")};
}

Answer post(const StoreServerProcess& server, const std::string& path, const std::string& body,
            const std::optional<std::string>& authorization) {
  return send(server, "POST", path, body, authorization);
}

// The values are inserted raw, so a codigo must already be JSON-escaped; the bad\ncode log case
// relies on this to send a JSON escape.
std::string lookupBody(std::string_view codigo, std::string_view store = "quorvel") {
  return R"({"cnpj":")" + std::string(store) + R"(","codigo":")" + std::string(codigo) + R"("})";
}

// The fixed members end in a comma, so members must hold at least one more member for the body to
// be valid JSON.
std::string checkBody(std::string_view members) {
  return std::string(R"({"CNPJ":"quorvel","CODIGO":"0000000000456","ID_PRODUTO":1041,)") +
         std::string(members) + "}";
}

// A scale sale: label 2045600012508, whose item code 0000000000456 is the CODIGO that checkBody
// sends, for a quantity of 1.25 at 39.9.
constexpr const char* kScaleCheckMembers =
    R"("CODIGO_BALANCA":"2045600012508","PRECO_VENDA":39.9,"QTD":1.25,"ID_USUARIO":7)";

class StoreServer : public testing::Test {
 protected:
  // Each test gets its own server process on the frozen clock, so stored checks start empty and
  // ids start at 1.
  StoreServer() : server_({"--clock", kFrozenClock}) {}
  StoreServerProcess server_;
};

// Both path forms must give the same reply. An unknown code is answered with an empty data array,
// not an error.
TEST_F(StoreServer, LooksProductsUp) {
  const struct {
    const char* path;
    const char* codigo;
    const char* reply;
  } cases[] = {
      {"/app/buscaProduto", "7891234567895",
       R"({"success":true,"data":[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]})"},
      {kLookup, "7891234567895",
       R"({"success":true,"data":[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]})"},
      {kLookup, "7891000100028",
       R"({"success":true,"data":[{"id":1003,"nome":"Açúcar Refinado 1kg","preco_venda":4.79}]})"},
      // An EAN-8 as the kiosk pads it; the bare eight digits are not a stored code.
      {kLookup, "0000078910003",
       R"({"success":true,"data":[{"id":1036,"nome":"Chiclete Hortelã","preco_venda":1.5}]})"},
      {kLookup, "78910003", R"({"success":true,"data":[]})"},
      // The item code of scale label 2045600012508.
      {kLookup, "0000000000456",
       R"({"success":true,"data":[{"id":1041,"nome":"Queijo Mussarela kg","preco_venda":39.9}]})"},
      {kLookup, "7890000000000", R"({"success":true,"data":[]})"},
  };
  // SCOPED_TRACE tags any failure with the path and code of the case that was running.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.codigo);
    const Answer answer = post(server_, c.path, lookupBody(c.codigo), lookupToken());
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.reply);
  }
}

// Every case is answered with status 200; a refused token shows only in the body's success and
// message. A CNPJ member in upper case is read like cnpj.
TEST_F(StoreServer, ChecksTheDailyToken) {
  const std::string found =
      R"({"success":true,"data":[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]})";
  const std::string missing = R"({"success":false,"message":"Autorização ausente"})";
  const std::string invalid =
      R"({"success":false,"message":"Autorização inválida para esta loja ou data"})";
  const std::string arroz = lookupBody("7891234567895");
  const struct {
    const char* what;
    std::string body;
    std::optional<std::string> authorization;
    std::string reply;
  } cases[] = {
      {"right token", arroz, lookupToken(), found},
      {"store member in upper case", R"({"CNPJ":"quorvel","codigo":"7891234567895"})",
       lookupToken(), found},
      {"no header", arroz, std::nullopt, missing},
      {"empty header", arroz, "", missing},
      {"garbage", arroz, "Basic0123", invalid},
      {"blank after Basic", arroz, "Basic " + lookupToken().substr(5), invalid},
      {"yesterday", arroz, token("quorvel", "buscaProduto", "081225"), invalid},
      {"tomorrow", arroz, token("quorvel", "buscaProduto", "101225"), invalid},
      {"same day last year", arroz, token("quorvel", "buscaProduto", "091224"), invalid},
      {"another store", arroz, lookupToken("outraloja"), invalid},
      {"token of the other resource", arroz, checkToken(), invalid},
      // Characters beyond ASCII are hashed as "?", a surrogate pair as one character.
      {"store with accent", lookupBody("7891234567895", "Loja São"), lookupToken("Loja S?o"),
       found},
      {"store beyond the BMP", lookupBody("7891234567895", "Loja 😀"), lookupToken("Loja ?"), found},
  };
  // Each case is a POST to kLookup; only the body and the header vary from case to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer answer = post(server_, kLookup, c.body, c.authorization);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, c.reply);
  }
}

// Check ids run 1, 2 in storage order; the refused post in between takes no id, so the next
// accepted one is still 2.
TEST_F(StoreServer, StoresCheckRecordsWithTheirArrivalTime) {
  Answer answer = post(server_, kCheck, checkBody(kScaleCheckMembers), checkToken());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"success":true,"data":{"id":1}})");
  // A refused token stores nothing.
  answer = post(server_, kCheck, checkBody(kScaleCheckMembers), lookupToken());
  EXPECT_EQ(answer.body,
            R"({"success":false,"message":"Autorização inválida para esta loja ou data"})");
  // The single-slash path is accepted here. A store beyond ASCII signed as "Loja S?o", the largest
  // int64 product id, a negative user id and a fractional quantity are all stored as sent.
  answer = post(server_, "/app/salvarProdutoCheck",
                R"({"CNPJ":"Loja São","CODIGO":"7891234567895","ID_PRODUTO":9223372036854775807,)"
                R"("CODIGO_BALANCA":"7891234567895","PRECO_VENDA":21.9,"QTD":0.313,)"
                R"("ID_USUARIO":-3})",
                token("Loja S?o", "salvarProdutoCheck", kToday));
  EXPECT_EQ(answer.body, R"({"success":true,"data":{"id":2}})");

  // receivedAt is the server's frozen clock, since the body carries no time of its own.
  const auto checks = server_.storedChecks();
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].id, 1);
  EXPECT_EQ(checks[0].receivedAt, kFrozenClock);
  EXPECT_EQ(checks[0].cnpj, "quorvel");
  EXPECT_EQ(checks[0].codigo, "0000000000456");
  EXPECT_EQ(checks[0].idProduto, 1041);
  EXPECT_EQ(checks[0].codigoBalanca, "2045600012508");
  // Exact double comparison holds because both sides come from the same decimal literal.
  EXPECT_EQ(checks[0].precoVenda, 39.9);
  EXPECT_EQ(checks[0].qtd, 1.25);
  EXPECT_EQ(checks[0].idUsuario, 7);
  EXPECT_EQ(checks[1].cnpj, "Loja São");
  EXPECT_EQ(checks[1].idProduto, 9223372036854775807);
  EXPECT_EQ(checks[1].qtd, 0.313);
  EXPECT_EQ(checks[1].idUsuario, -3);
}

// Each case fixes the method, path, body and token, and expects a 4xx status with a JSON failure
// message; none of the cases may store a check.
TEST_F(StoreServer, AnswersMalformedRequestsWithAClientError) {
  // The message is inserted raw, so it must already be JSON-escaped, as the \"cnpj\" quotes in the
  // raw strings are.
  const auto failure = [](const char* message) {
    return std::string(R"({"success":false,"message":")") + message + "\"}";
  };
  const std::string lookupAuth = lookupToken();
  const std::string checkAuth = checkToken();
  const struct {
    const char* method;
    const char* path;
    std::string body;
    std::string authorization;
    int status;
    std::string reply;
  } cases[] = {
      {"POST", kLookup, R"({"cnpj":)", lookupAuth, 400,
       failure("Corpo da requisição não é JSON válido")},
      {"POST", kLookup, "", lookupAuth, 400, failure("Corpo da requisição não é JSON válido")},
      {"POST", kLookup, R"({"cnpj":"quorvel"} x)", lookupAuth, 400,
       failure("Corpo da requisição não é JSON válido")},
      {"POST", kLookup, "[]", lookupAuth, 400,
       failure("Corpo da requisição deve ser um objeto JSON")},
      {"POST", kLookup, R"({"codigo":"7891234567895"})", lookupAuth, 400,
       failure(R"(Campo \"cnpj\" ausente)")},
      {"POST", kLookup, R"({"cnpj":null,"codigo":"7891234567895"})", lookupAuth, 400,
       failure(R"(Campo \"cnpj\" deve ser texto)")},
      {"POST", kLookup, R"({"cnpj":"quorvel"})", lookupAuth, 400,
       failure(R"(Campo \"codigo\" ausente)")},
      {"POST", kLookup, R"({"cnpj":"quorvel","codigo":7891234567895})", lookupAuth, 400,
       failure(R"(Campo \"codigo\" deve ser texto)")},
      {"POST", kLookup, R"({"cnpj":"quorvel","codigo":"1","CODIGO":"2"})", lookupAuth, 400,
       failure(R"(Campo \"codigo\" repetido)")},
      // Every text has a bound: a codigo is 1 to 13 digits, a store identifier at most 64
      // characters.
      {"POST", kLookup, lookupBody(""), lookupAuth, 400,
       failure(R"(Campo \"codigo\" deve ter de 1 a 13 dígitos)")},
      {"POST", kLookup, lookupBody("' OR '1'='1"), lookupAuth, 400,
       failure(R"(Campo \"codigo\" deve ter de 1 a 13 dígitos)")},
      {"POST", kLookup, lookupBody("78912345678950"), lookupAuth, 400,
       failure(R"(Campo \"codigo\" deve ter de 1 a 13 dígitos)")},
      {"POST", kLookup, lookupBody(std::string(60000, '7')), lookupAuth, 400,
       failure(R"(Campo \"codigo\" deve ter de 1 a 13 dígitos)")},
      {"POST", kLookup, lookupBody("7891234567895", std::string(65, 'q')), lookupAuth, 400,
       failure(R"(Campo \"cnpj\" deve ter no máximo 64 caracteres)")},
      {"POST", kCheck,
       R"({"CNPJ":"quorvel","CODIGO":")" + std::string(10000, '4') + R"(","ID_PRODUTO":1041,)" +
           kScaleCheckMembers + "}",
       checkAuth, 400, failure(R"(Campo \"CODIGO\" deve ter de 1 a 13 dígitos)")},
      {"POST", kCheck,
       checkBody(
           R"("CODIGO_BALANCA":"20456000125080","PRECO_VENDA":39.9,"QTD":1.25,"ID_USUARIO":7)"),
       checkAuth, 400, failure(R"(Campo \"CODIGO_BALANCA\" deve ter de 1 a 13 dígitos)")},
      {"POST", kCheck,
       R"({"CNPJ":")" + std::string(65, 'x') + R"(","CODIGO":"0000000000456","ID_PRODUTO":1041,)" +
           kScaleCheckMembers + "}",
       checkAuth, 400, failure(R"(Campo \"CNPJ\" deve ter no máximo 64 caracteres)")},
      {"POST", kCheck, checkBody(R"("PRECO_VENDA":39.9,"QTD":1.25,"ID_USUARIO":7)"), checkAuth, 400,
       failure(R"(Campo \"CODIGO_BALANCA\" ausente)")},
      {"POST", kCheck,
       checkBody(
           R"("CODIGO_BALANCA":"2045600012508","PRECO_VENDA":"39.9","QTD":1.25,"ID_USUARIO":7)"),
       checkAuth, 400, failure(R"(Campo \"PRECO_VENDA\" deve ser número)")},
      {"POST", kCheck,
       checkBody(
           R"("CODIGO_BALANCA":"2045600012508","PRECO_VENDA":39.9,"QTD":true,"ID_USUARIO":7)"),
       checkAuth, 400, failure(R"(Campo \"QTD\" deve ser número)")},
      {"POST", kCheck,
       checkBody(
           R"("CODIGO_BALANCA":"2045600012508","PRECO_VENDA":39.9,"QTD":1.25,"ID_USUARIO":7.5)"),
       checkAuth, 400, failure(R"(Campo \"ID_USUARIO\" deve ser número inteiro de 64 bits)")},
      {"POST", kCheck,
       checkBody(
           R"("CODIGO_BALANCA":"2045600012508","PRECO_VENDA":39.9,"QTD":1.25,"ID_USUARIO":9223372036854775808)"),
       checkAuth, 400, failure(R"(Campo \"ID_USUARIO\" deve ser número inteiro de 64 bits)")},
      {"POST", kLookup, std::string(70000, ' ') + lookupBody("7891234567895"), lookupAuth, 413,
       failure("Corpo da requisição grande demais")},
      {"GET", kLookup, "", lookupAuth, 405, failure("Método não permitido: GET")},
      {"PUT", "/app/salvarProdutoCheck", checkBody(kScaleCheckMembers), checkAuth, 405,
       failure("Método não permitido: PUT")},
      {"DELETE", kCheck, "", checkAuth, 405, failure("Método não permitido: DELETE")},
      {"POST", "/app/outraCoisa", lookupBody("7891234567895"), lookupAuth, 404,
       failure("Recurso não encontrado: /app/outraCoisa")},
      {"POST", "///app/buscaProduto", lookupBody("7891234567895"), lookupAuth, 404,
       failure("Recurso não encontrado: ///app/buscaProduto")},
      {"POST", "/app/buscaproduto", lookupBody("7891234567895"), lookupAuth, 404,
       failure("Recurso não encontrado: /app/buscaproduto")},
      {"GET", "/", "", lookupAuth, 404, failure("Recurso não encontrado: /")},
  };
  for (const auto& c : cases) {
    // The body is cut to 200 characters in the trace, since some bodies run to 70000.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 200));
    const Answer answer = send(server_, c.method, c.path, c.body, c.authorization);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.reply);
    // Every 405 answer must name POST as the only allowed method.
    if (c.status == 405) {
      EXPECT_EQ(answer.allow, "POST");
    }
  }
  // The malformed, oversized and wrong-method check posts together left nothing stored.
  EXPECT_TRUE(server_.storedChecks().empty());
}

// Ten requests give ten log lines, each with the time, client address, method, path, status, the
// codigo or "-", and the outcome.
TEST_F(StoreServer, LogsOneLinePerRequest) {
  post(server_, kLookup, lookupBody("7891234567895"), lookupToken());
  // The raw string sends the JSON escape \n, so the codigo holds a real newline; it is logged as
  // "bad?code", keeping the line whole. The missing token is what gets reported, although the
  // codigo is not digits either.
  post(server_, "/app/buscaProduto", lookupBody(R"(bad\ncode)"), std::nullopt);
  send(server_, "GET", "/nada", "", std::nullopt);
  post(server_, kCheck, checkBody(kScaleCheckMembers), checkToken());
  post(server_, kCheck, "{", checkToken());

  // Tokens for the 8th and the 11th against a clock on the 9th; the log names the offset as 1 day
  // ago and 2 days ahead.
  post(server_, kLookup, lookupBody("7891234567895"), token("quorvel", "buscaProduto", "081225"));
  post(server_, kLookup, lookupBody("7891234567895"), token("quorvel", "buscaProduto", "111225"));
  post(server_, kLookup, lookupBody("7891234567895"), lookupToken("outraloja"));
  // The token is for quorvel, but the body names a 70-character store. The store's length is
  // refused with 400 as "refused store", ahead of any token judgement.
  post(server_, kLookup, lookupBody("7891234567895", std::string(70, 'q')), lookupToken());
  // A valid token with a 14-digit codigo gives 400 "refused request", and the log still shows the
  // over-long codigo.
  post(server_, kLookup, lookupBody("12345678901234"), lookupToken());

  // Served, refused (and why) or failed, in a few words after the codigo.
  const std::string expected =
      "listening on " + server_.baseUrl() + "\n" +
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 200 7891234567895 served\n"
      "2025-12-09 12:00:00 127.0.0.1 POST /app/buscaProduto 200 bad?code refused token: none "
      "sent\n"
      "2025-12-09 12:00:00 127.0.0.1 GET /nada 404 - refused request: Recurso não encontrado: "
      "/nada\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/salvarProdutoCheck 200 0000000000456 served\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/salvarProdutoCheck 400 - refused request: Corpo "
      "da requisição não é JSON válido\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 200 7891234567895 refused token: "
      "this store's of 1 day ago (kiosk clock?)\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 200 7891234567895 refused token: "
      "this store's of 2 days ahead (kiosk clock?)\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 200 7891234567895 refused token: "
      "not this store's\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 400 7891234567895 refused store: "
      "Campo \"cnpj\" deve ter no máximo 64 caracteres\n"
      "2025-12-09 12:00:00 127.0.0.1 POST //app/buscaProduto 400 12345678901234 refused request: "
      "Campo \"codigo\" deve ter de 1 a 13 dígitos\n";
  // outputWithLines(11) waits for the address line plus the ten request lines.
  EXPECT_EQ(server_.outputWithLines(11), expected);
}

// Near midnight the token of the neighbouring day is accepted as well.
TEST(StoreServerClock, AcceptsTheNeighbouringDayCloseToMidnight) {
  // Each case pairs a server clock with the day in the token. The next day's token is accepted
  // from 23:55:00, and the previous day's until 00:04:59. Only the day across the nearer midnight
  // is added, so at 23:59:59 on the 9th the token of the 8th is refused.
  const struct {
    const char* clock;
    const char* tokenDay;
    bool accepted;
  } cases[] = {
      {"2025-12-10 00:00:00", "091225", true},  {"2025-12-10 00:04:59", "091225", true},
      {"2025-12-10 00:05:00", "091225", false}, {"2025-12-10 00:04:00", "101225", true},
      {"2025-12-09 23:55:00", "101225", true},  {"2025-12-09 23:54:59", "101225", false},
      {"2025-12-09 23:59:59", "081225", false}, {"2026-01-01 00:01:00", "311225", true},
      {"2024-02-29 23:58:00", "010324", true},
  };
  // The last two cases cross a year end and the leap day 2024-02-29 into 1 March.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clock) + " with the token of " + c.tokenDay);
    // A new process for each case, since the clock is fixed when the server starts.
    StoreServerProcess server({"--clock", c.clock});
    // 7890000000000 is not in the catalogue, so an accepted token gives an empty data array.
    const Answer answer = post(server, kLookup, lookupBody("7890000000000"),
                               token("quorvel", "buscaProduto", c.tokenDay));
    EXPECT_EQ(answer.body,
              c.accepted
                  ? R"({"success":true,"data":[]})"
                  : R"({"success":false,"message":"Autorização inválida para esta loja ou data"})");
  }
}

}  // namespace
