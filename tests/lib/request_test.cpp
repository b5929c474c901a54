/*
 * Drives SendRequest against local test servers and checks three things: the HTTP request it
 * sends, how it turns the reply's JSON envelope into a result and reply text, and which outcomes
 * leave a line in the day's error log. SendRequestTest fixes the executable folder, clock and
 * regional separators in SetUp and undoes them in TearDown, so log lines and the daily token can
 * be predicted. Each test owns a ScriptedServer. RawServer is used where replies must be
 * malformed, slow or cut off. Timing tests shorten the limits with setHttpTimeouts, which TearDown
 * clears.
 */
#include "varnok/request.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "raw_server.h"
#include "scripted_server.h"
#include "system_text.h"
#include "temporary_folder.h"
#include "varnok/log.h"
#include "varnok/platform.h"
#include "varnok/regional.h"
#include "varnok/token_suffix.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using test::makeReply;
using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;

// The reply body cap, 8 × 1024 × 1024 = 8388608 bytes, the number quoted by the over-cap log line.
constexpr std::size_t kCap = std::size_t{8} * 1024 * 1024;
// The stamp every log line starts with, given the fixed clock and the "/" ":" separators set in
// SetUp.
constexpr char kStamp[] = "09/12/2025 14:03:27 - ";
// What SendRequest puts before each logged message, as the log file holds it, with one byte for
// each accented letter.
constexpr char kPrefix[] = "Erro ao Enviar Solicita\xE7\xE3o - ";

// The whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folds only A–Z to lower case and narrows each UTF-16 unit to one char, so only ASCII input keeps
// its meaning.
std::string lowerAscii(std::u16string text) {
  std::string out;
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c));
  }
  return out;
}

// The token of the day, built from its pieces with the digest whose vectors the digest
// tests check.
std::string expectedAuthorization(std::u16string_view sourceWithoutSuffix) {
  // "Basic" with no space, then the lower-cased hex digest of the source followed by kTokenSuffix.
  // In the tests the source is the store name, the resource's last segment and the day as ddmmyy,
  // e.g. "quorvel" + "buscaProduto" + "091225".
  return "Basic" + lowerAscii(Md5Hex(std::u16string(sourceWithoutSuffix) + kTokenSuffix));
}

// What SendRequest returned, and what it left in its reply argument.
struct Outcome {
  bool result;
  std::u16string reply;
};

// Each test gets its own server, a temporary folder for the executable (and so for the
// log), the clock at 9 December 2025 14:03:27 and "/" ":" separators.
class SendRequestTest : public testing::Test {
 protected:
  // Each override made here is undone in TearDown, so one test's folder, fixed clock or separators
  // do not reach the next test.
  void SetUp() override {
    setExecutableDirOverride(dir_);
    setClock([] { return LocalDateTime{2025, 12, 9, 14, 3, 27}; });
    savedRegional_ = regionalSettings();
    setRegionalSettings({u',', u'/', u':'});
    server_ = std::make_unique<ScriptedServer>();
  }
  void TearDown() override {
    server_.reset();
    // Clears the HTTP limits that some tests shorten, besides undoing SetUp's overrides.
    setHttpTimeouts({});
    setExecutableDirOverride({});
    setClock({});
    setRegionalSettings(savedRegional_);
  }

  // Widens the server's URL to UTF-16 unit by unit, which keeps its meaning only for ASCII.
  std::u16string baseUrl() const {
    const std::string url = server_->baseUrl();
    return {url.begin(), url.end()};
  }

  // The reply starts out filled, to show that SendRequest empties it.
  Outcome send(std::u16string_view body = u"{\"cnpj\":\"quorvel\"}",
               std::u16string_view resource = u"/app/buscaProduto") {
    return sendTo(baseUrl(), body, resource);
  }
  Outcome sendTo(std::u16string_view base, std::u16string_view body = u"{}",
                 std::u16string_view resource = u"/app/buscaProduto") {
    Outcome outcome{true, u"sobra"};
    // Arguments in order: reply out, resource, base URL, store name, body. The store name is the
    // first piece of the token source.
    outcome.result = SendRequest(outcome.reply, resource, base, u"quorvel", body);
    return outcome;
  }

  // The day's log, or nothing when no log folder was made at all.
  std::optional<std::string> log() const {
    // No folder means the log was never touched. A folder without the day's file reads as an empty
    // string, which is not nullopt.
    if (!fs::exists(dir_ / "Log")) {
      return std::nullopt;
    }
    return readBytes(dir_ / "Log" / "Erro_09-12-2025.txt");
  }
  // One full log line for a SendRequest error: stamp, prefix, message and CRLF, e.g.
  // logLine("empty reply body").
  static std::string logLine(const std::string& message) {
    return kStamp + std::string(kPrefix) + message + "\r\n";
  }

  // dir_ is initialised from folder_, so folder_ must stay declared before it.
  varnok::test::TemporaryFolder folder_{"varnok-request"};
  const fs::path dir_ = folder_.path();
  RegionalSettings savedRegional_;
  // Replaced in SetUp and reset first in TearDown, so each test talks to a fresh server.
  std::unique_ptr<ScriptedServer> server_;
};

TEST_F(SendRequestTest, SendsThePostWithTheDoubleSlashPathTokenAndBodyAsTheyStand) {
  server_->setReply(makeReply(200, "application/json", R"({"success":true,"data":[]})"));
  ASSERT_TRUE(send(u"{\"cnpj\":\"Loja São\"}").result);
  ASSERT_TRUE(send(u"{}", u"/app/salvarProdutoCheck").result);

  const std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The doubled slash comes from joining the base URL and a resource that begins with "/", with no
  // slashes merged.
  EXPECT_EQ(requests[0].requestLine, "POST //app/buscaProduto HTTP/1.1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // Token source for 9 December 2025: store name, last resource segment, then 091225.
  EXPECT_EQ(requests[0].header("Authorization"),
            expectedAuthorization(u"quorvelbuscaProduto091225"));
  // The body goes out as UTF-8, so 'ã' becomes two bytes.
  EXPECT_EQ(requests[0].body, "{\"cnpj\":\"Loja S\xC3\xA3o\"}");
  EXPECT_EQ(requests[1].requestLine, "POST //app/salvarProdutoCheck HTTP/1.1");
  EXPECT_EQ(requests[1].header("Authorization"),
            expectedAuthorization(u"quorvelsalvarProdutoCheck091225"));
  EXPECT_EQ(requests[1].body, "{}");
  // A success writes nothing to the log, not even its folder.
  EXPECT_EQ(log(), std::nullopt);
}

// The URL is joined as it stands: dot segments are not resolved either.
TEST_F(SendRequestTest, LeavesDotSegmentsOfTheResourceAlone) {
  server_->setReply(makeReply(200, "application/json", R"({"success":true,"data":[]})"));
  ASSERT_TRUE(send(u"{}", u"/app/./x/../buscaProduto").result);
  ASSERT_EQ(server_->requests().size(), 1u);
  // The ./ and ../ segments reach the server untouched.
  EXPECT_EQ(server_->requests()[0].requestLine, "POST //app/./x/../buscaProduto HTTP/1.1");
}

// Our two headers and what the HTTP client needs; no Expect, even for a body large
// enough that the client would otherwise wait for "100 Continue".
TEST_F(SendRequestTest, SendsNoHeaderOfOursBesidesTheTwo) {
  server_->setReply(makeReply(200, "application/json", R"({"success":true,"data":1})"));
  // 2 × 1024 × 1024 'a's plus 8 wrapper units. The body is ASCII, so its UTF-16 length equals its
  // byte length, which the Content-Length check relies on.
  const std::u16string large = u"{\"x\":\"" + std::u16string(2 * 1024 * 1024, u'a') + u"\"}";
  for (const std::u16string& body : {std::u16string(u"{}"), large}) {
    ASSERT_TRUE(send(body).result);
    const RecordedRequest request = server_->requests().back();
    std::set<std::string> names;
    for (const auto& [name, value] : request.headers) {
      names.insert(name);
    }
    // Windows' HTTP client may say that it closes the connection after the reply.
    if (names.erase("Connection") == 1) {
      EXPECT_EQ(request.header("Connection"), "close");
    }
    // Any other header, such as Expect, makes this set differ.
    EXPECT_EQ(names, (std::set<std::string>{"Accept", "Authorization", "Content-Length",
                                            "Content-Type", "Host"}));
    EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(request.header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(request.body.size(), body.size());
  }
}

TEST_F(SendRequestTest, TheTokenChangesAtMidnight) {
  server_->setReply(makeReply(200, "application/json", R"({"success":true,"data":1})"));
  send();
  setClock([] { return LocalDateTime{2025, 12, 9, 23, 59, 59}; });
  send();
  setClock([] { return LocalDateTime{2025, 12, 10, 0, 0, 0}; });
  send();
  const std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  // 23:59:59 still gives 091225, so the token does not change; at 00:00:00 the day becomes 101225
  // and the token follows.
  EXPECT_EQ(requests[1].header("Authorization"), requests[0].header("Authorization"));
  EXPECT_EQ(requests[2].header("Authorization"),
            expectedAuthorization(u"quorvelbuscaProduto101225"));
}

// One reply, with the result, reply text and optional log message that SendRequest must give for
// it.
struct EnvelopeCase {
  std::string name;
  ScriptedReply reply;
  bool result;
  std::u16string replyText;
  std::optional<std::string> logged;  // the message after the prefix, when one is logged
};
// Shows the case name and at most the first 80 bytes of the body.
void PrintTo(const EnvelopeCase& c, std::ostream* os) {
  *os << c.name << ": " << c.reply.body.substr(0, 80);
}

class Envelope : public SendRequestTest, public testing::WithParamInterface<EnvelopeCase> {};

TEST_P(Envelope, GivesTheResultReplyAndLogLineOfItsOutcome) {
  const EnvelopeCase& c = GetParam();
  server_->setReply(c.reply);
  const Outcome outcome = send();
  EXPECT_EQ(outcome.result, c.result);
  EXPECT_EQ(outcome.reply, c.replyText);
  // An expected message must be the log's only line. Otherwise no log folder may exist at all.
  if (c.logged) {
    EXPECT_EQ(log(), logLine(*c.logged));
  } else {
    EXPECT_EQ(log(), std::nullopt);
  }
}

// A reply labelled application/json with any status.
ScriptedReply json(int status, std::string body) {
  return test::makeReply(status, "application/json", std::move(body));
}
// A status 200 reply with a chosen Content-Type label.
ScriptedReply typed(std::string contentType, std::string body) {
  return test::makeReply(200, std::move(contentType), std::move(body));
}

// A success envelope whose data is [7], shared by the status and content-type cases.
constexpr char kTrueWithData[] = R"({"success":true,"data":[7]})";

// How to read the table. Statuses 200 to 205 pass; 206, 300, 404 and 500 give false with no log.
// When success reads as true (true, "TRUE" or 1) and data is present, the reply is data written
// back as compact JSON. Otherwise the reply is message as text: the number 12 gives "12", and null
// or a missing message gives "". A null or missing data gives false without a log line. Type
// errors, parse errors, empty bodies and an octet-stream body are each logged once.
INSTANTIATE_TEST_SUITE_P(
    Cases, Envelope,
    testing::Values(
        // Accepted statuses and what "data" gives back.
        EnvelopeCase{"DataArray",
                     json(200, R"({"success":true,"data":[{"nome":"Arroz 5kg","id":12}]})"), true,
                     u"[{\"nome\":\"Arroz 5kg\",\"id\":12}]", std::nullopt},
        EnvelopeCase{"EmptyArray201", json(201, R"({"success":true,"data":[]})"), true, u"[]",
                     std::nullopt},
        EnvelopeCase{"Status202", json(202, kTrueWithData), true, u"[7]", std::nullopt},
        EnvelopeCase{"Status203", json(203, kTrueWithData), true, u"[7]", std::nullopt},
        EnvelopeCase{"Status205", json(205, kTrueWithData), true, u"[7]", std::nullopt},
        EnvelopeCase{"NamesInOtherCaseAndSuccessAsText",
                     json(200, R"({"SUCCESS":"TRUE","Data":{"nome":"X"}})"), true,
                     u"{\"nome\":\"X\"}", std::nullopt},
        EnvelopeCase{"DataText", json(200, R"({"success":true,"data":"ok"})"), true, u"\"ok\"",
                     std::nullopt},
        EnvelopeCase{"SuccessNumberOne", json(200, R"({"success":1,"data":5})"), true, u"5",
                     std::nullopt},
        EnvelopeCase{"DataNull", json(200, R"({"success":true,"data":null})"), false, u"",
                     std::nullopt},
        EnvelopeCase{"DataMissing", json(200, R"({"success":true})"), false, u"", std::nullopt},
        EnvelopeCase{"SuccessFalseWithMessage",
                     json(200, R"({"success":false,"message":"Produto inexistente"})"), false,
                     u"Produto inexistente", std::nullopt},
        EnvelopeCase{"SuccessMissingMessageMissing", json(200, R"({"data":[1]})"), false, u"",
                     std::nullopt},
        EnvelopeCase{"SuccessZeroMessageNumber", json(200, R"({"success":0,"message":12})"), false,
                     u"12", std::nullopt},
        EnvelopeCase{"SuccessOtherText", json(200, R"({"success":"sim","message":null})"), false,
                     u"", std::nullopt},
        // The charset label is not believed: the body is UTF-8.
        EnvelopeCase{"Latin1LabelOnUtf8Bytes",
                     typed("application/json; charset=ISO-8859-1",
                           "{\"success\":false,\"message\":\"N\xC3\xA3o h\xC3\xA1\"}"),
                     false, u"Não há", std::nullopt},
        EnvelopeCase{"TextPlain", typed("text/plain", kTrueWithData), true, u"[7]", std::nullopt},
        EnvelopeCase{"NoContentType", typed("", kTrueWithData), true, u"[7]", std::nullopt},
        // Statuses that are not accepted: nothing read, nothing logged.
        EnvelopeCase{"Status206", json(206, kTrueWithData), false, u"", std::nullopt},
        EnvelopeCase{"Status300", json(300, kTrueWithData), false, u"", std::nullopt},
        EnvelopeCase{"Status404", json(404, kTrueWithData), false, u"", std::nullopt},
        EnvelopeCase{"Status500", json(500, kTrueWithData), false, u"", std::nullopt},
        EnvelopeCase{"Status404Html", test::makeReply(404, "text/html", "<html>"), false, u"",
                     std::nullopt},
        // Errors on the way: one log line each.
        EnvelopeCase{"SuccessObject", json(200, R"({"success":{},"data":1})"), false, u"",
                     "<TJsonValue>\"success\" value type error: jvObject to jvBoolean"},
        EnvelopeCase{"MessageArray", json(200, R"({"success":false,"message":[1]})"), false, u"",
                     "<TJsonValue>\"message\" value type error: jvArray to jvString"},
        EnvelopeCase{"TopLevelArray", json(200, "[]"), false, u"",
                     "<TJsonObject>\"\" parse error: []"},
        EnvelopeCase{"Status204NoBody", json(204, ""), false, u"", "empty reply body"},
        EnvelopeCase{"EmptyBody200", json(200, ""), false, u"", "empty reply body"},
        EnvelopeCase{"OctetStream", typed("application/octet-stream", kTrueWithData), false, u"",
                     "empty reply body"},
        EnvelopeCase{"NotJson", json(200, "not json"), false, u"",
                     "reply body is not well-formed JSON: invalid literal at line 1, column 1"},
        // Our own reader would take these; the strict check stops them first.
        EnvelopeCase{"SingleQuotes", json(200, "{'success':true,'data':1}"), false, u"",
                     "reply body is not well-formed JSON: unexpected character \'\'\' at line 1, "
                     "column 2"},
        EnvelopeCase{"TrailingComma", json(200, "{\"success\":true,\"data\":[1,]}"), false, u"",
                     "reply body is not well-formed JSON: unexpected character ']' at line 1, "
                     "column 27"},
        EnvelopeCase{"LeadingZero", json(200, "{\"success\":true,\n\"data\":01}"), false, u"",
                     "reply body is not well-formed JSON: unexpected character '1' at line 2, "
                     "column 9"},
        EnvelopeCase{"LineBreakInAString", json(200, "{\"success\":false,\"message\":\"a\nb\"}"),
                     false, u"",
                     "reply body is not well-formed JSON: control character in a string at line "
                     "1, column 30"},
        EnvelopeCase{"BadEscape", json(200, R"({"success":false,"message":"\x41"})"), false, u"",
                     "reply body is not well-formed JSON: invalid escape at line 1, column 29"},
        EnvelopeCase{"ShortUnicodeEscape", json(200, R"({"success":false,"message":"\u12"})"),
                     false, u"",
                     "reply body is not well-formed JSON: invalid \\u escape at line 1, column 29"},
        EnvelopeCase{"CutShort", json(200, R"({"success":true,"data":[1)"), false, u"",
                     "reply body is not well-formed JSON: unexpected end of text at line 1, "
                     "column 26"},
        EnvelopeCase{"TwoValues", json(200, R"({"success":true} {})"), false, u"",
                     "reply body is not well-formed JSON: text after the value at line 1, "
                     "column 18"},
        EnvelopeCase{"CapitalLiteral", json(200, R"({"success":True})"), false, u"",
                     "reply body is not well-formed JSON: unexpected character 'T' at line 1, "
                     "column 12"},
        // The body is read as UTF-8 text first: each ill-formed sequence is one U+FFFD,
        // so a server that sends Windows-1252 shows its accented names with a mark.
        EnvelopeCase{"InvalidUtf8", json(200, "{\"success\":false,\"message\":\"\xFF\"}"), false,
                     u"\uFFFD", std::nullopt},
        EnvelopeCase{"Windows1252Name",
                     json(200, "{\"success\":true,\"data\":[{\"nome\":\"P\xE3o\",\"id\":3}]}"),
                     true, uR"([{"nome":"P\ufffdo","id":3}])", std::nullopt},
        // The byte-order mark goes with the standard pass; the reader never sees it.
        EnvelopeCase{"ByteOrderMark", json(200, "\xEF\xBB\xBF{\"success\":true,\"data\":5}"), true,
                     u"5", std::nullopt},
        EnvelopeCase{"ByteOrderMarkOnlyAtTheStart",
                     json(200, " \xEF\xBB\xBF{\"success\":true,\"data\":5}"), false, u"",
                     "reply body is not well-formed JSON: unexpected character U+FEFF at line 1, "
                     "column 2"},
        // The grammar allows a lone surrogate escape; the reader decides what it is.
        EnvelopeCase{"LoneSurrogateEscape", json(200, R"({"success":true,"data":["a\ud800b"]})"),
                     true, uR"(["a\ud800b"])", std::nullopt},
        // A repeated member name: the member stays where it first stood, with the value
        // of its last occurrence, at every depth; names compare after unescaping and
        // with their letter case.
        EnvelopeCase{"RepeatedSuccessTakesTheLastValue",
                     json(200, R"({"success":false,"data":[1],"success":true,"data":[2]})"), true,
                     u"[2]", std::nullopt},
        EnvelopeCase{"RepeatedSuccessLastFalse",
                     json(200, R"({"success":true,"data":[1],"message":"m","success":false})"),
                     false, u"m", std::nullopt},
        EnvelopeCase{"RepeatedNameInsideData",
                     json(200, R"({"success":true,"data":[{"nome":"A","id":1,"nome":"B"}]})"), true,
                     u"[{\"nome\":\"B\",\"id\":1}]", std::nullopt},
        EnvelopeCase{
            "RepeatedNameSpelledWithAnEscape",
            json(200, R"({"success":true,"data":{"a":1,"b":{"x":[1],"\u0078":[2]},"\u0061":3}})"),
            true, u"{\"a\":3,\"b\":{\"x\":[2]}}", std::nullopt},
        EnvelopeCase{"BlanksAndARepeatedNameAfterAByteOrderMark",
                     json(200,
                          "\xEF\xBB\xBF{ \"success\" : true ,\r\n \"data\" : { \"a\" : [ 1 ] , "
                          "\"b\":0, \"a\" : { } } }\r\n"),
                     true, u"{\"a\":{},\"b\":0}", std::nullopt},
        EnvelopeCase{"NamesInOtherCaseAreNotRepeats",
                     json(200, R"({"success":true,"SUCCESS":false,"data":{"id":1,"ID":2}})"), true,
                     u"{\"id\":1,\"ID\":2}", std::nullopt}),
    [](const testing::TestParamInfo<EnvelopeCase>& param) { return param.param.name; });

TEST_F(SendRequestTest, FollowsRedirectsAndTestsTheFinalStatus) {
  // Routes by target: the first hop gets 307 to /moved, /moved gets 302 to /gone, and anything
  // else answers with success.
  server_->setHandler([](const RecordedRequest& request) -> ScriptedReply {
    if (request.target == "//app/buscaProduto") {
      return test::makeReply(307, "text/plain", "", {{"Location", "/moved"}});
    }
    if (request.target == "/moved") {
      return test::makeReply(302, "text/plain", "", {{"Location", "/gone"}});
    }
    return json(200, R"({"success":true,"data":[1]})");
  });
  const Outcome outcome = send(u"{\"a\":1}");
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.reply, u"[1]");
  const std::vector<RecordedRequest> requests = server_->requests();
  // Three requests: the HTTP client follows both redirects.
  ASSERT_EQ(requests.size(), 3u);
  // 307 repeats the POST with its body and headers; 302 goes on as GET, as HTTP has it.
  EXPECT_EQ(requests[1].requestLine, "POST /moved HTTP/1.1");
  EXPECT_EQ(requests[1].body, "{\"a\":1}");
  EXPECT_EQ(requests[1].header("Authorization"), requests[0].header("Authorization"));
  // Only the final 200 is judged; the 3xx hops are neither counted as answers nor logged.
  EXPECT_EQ(requests[2].requestLine, "GET /gone HTTP/1.1");
  EXPECT_EQ(log(), std::nullopt);
}

TEST_F(SendRequestTest, ARedirectToARefusedStatusIsNoAnswer) {
  server_->setHandler([](const RecordedRequest& request) -> ScriptedReply {
    if (request.target == "//app/buscaProduto") {
      return test::makeReply(301, "text/plain", "", {{"Location", "/elsewhere"}});
    }
    // Every request but the first gets 404, so the chain ends on a refused status and behaves like
    // a direct 404.
    return json(404, R"({"success":true,"data":[1]})");
  });
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(server_->requests().size(), 2u);
  EXPECT_EQ(log(), std::nullopt);
}

TEST_F(SendRequestTest, EndlessRedirectsStopAfterTen) {
  server_->setReply(makeReply(302, "text/plain", "", {{"Location", "/again"}}));
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  // The first request plus ten followed redirects makes 11, then the chain is given up with no log
  // line.
  EXPECT_EQ(server_->requests().size(), 11u);
  EXPECT_EQ(log(), std::nullopt);
}

// Widens text to UTF-16 unit by unit; meant for ASCII URLs only.
std::u16string ascii(const std::string& text) {
  return {text.begin(), text.end()};
}

// A port nobody listens on any more, and a URL without a host.
TEST_F(SendRequestTest, AnExchangeThatFailsIsNoAnswerAndIsNotLogged) {
  // The server inside the block is destroyed at the block's end, so its port no longer listens
  // when it is used below.
  std::string closedPort;
  {
    ScriptedServer gone;
    closedPort = std::to_string(gone.port());
  }
  for (const std::u16string& base : {u"http://127.0.0.1:" + ascii(closedPort),
                                     u"http://:" + ascii(std::to_string(server_->port()))}) {
    const Outcome outcome = sendTo(base);
    EXPECT_FALSE(outcome.result) << std::string(base.begin(), base.end());
    EXPECT_EQ(outcome.reply, u"");
  }
  // Neither base reaches the fixture's server: one port is closed and the other URL has an empty
  // host.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(log(), std::nullopt);
}

TEST_F(SendRequestTest, AServerThatNeverAnswersEndsAtTheReplyLimit) {
  // The first value is the connect limit and the second the reply limit, as this test and the
  // connect-limit test show together.
  setHttpTimeouts({std::chrono::seconds(5), std::chrono::milliseconds(300)});
  ScriptedReply hang;
  hang.neverAnswer = true;
  server_->setReply(hang);
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(log(), std::nullopt);
}

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A server whose connection queue is full never completes the handshake; the connect
// limit ends the wait long before the reply limit could.
TEST_F(SendRequestTest, AConnectionThatIsNeverAcceptedEndsAtTheConnectLimit) {
  setHttpTimeouts({milliseconds(300), std::chrono::seconds(20)});
  test::UnansweredPort port;
  const auto start = Clock::now();
  const Outcome outcome = sendTo(u"http://127.0.0.1:" + ascii(std::to_string(port.port())));
  // Ten seconds is far below the 20 s reply limit, so only the 300 ms connect limit can have ended
  // the wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(log(), std::nullopt);
}

// The head at once, then the body a byte at a time: each byte comes well within any
// silence limit, and still the whole reply is bounded.
TEST_F(SendRequestTest, ADripPastTheReplyLimitEndsTheExchange) {
  setHttpTimeouts({std::chrono::seconds(5), milliseconds(800)});
  const std::string body = R"({"success":true,"data":")" + std::string(40, 'x') + "\"}";
  test::RawServer drip([&body](test::RawConnection& connection) {
    connection.readRequest();
    const std::string reply = test::httpReply(200, "application/json", body);
    // The head is everything before the body and is sent at once; after it, the body comes at 100
    // ms a byte.
    const std::size_t head = reply.size() - body.size();
    connection.send(std::string_view(reply).substr(0, head)) &&
        connection.drip(std::string_view(reply).substr(head), milliseconds(100));
  });
  const auto start = Clock::now();
  const Outcome outcome = sendTo(ascii(drip.baseUrl()));
  // The body is 24 + 40 + 2 = 66 bytes, about 6.6 s of dripping. The 800 ms reply limit must end
  // the exchange well before that.
  EXPECT_LT(Clock::now() - start, milliseconds(body.size() * 100));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(drip.requests().size(), 1u);
  EXPECT_EQ(log(), std::nullopt);
}

// The head at once, then one byte every 100 ms for a small reply, with the limits the
// kiosk runs with.
TEST_F(SendRequestTest, ASlowButSteadyReplySucceeds) {
  test::RawServer slower([](test::RawConnection& connection) {
    connection.readRequest();
    const std::string reply = test::httpReply(200, "", R"({"success":true,"data":[2]})");
    // The head ends just past the first blank line: the position of CRLF CRLF plus its 4 bytes.
    const std::size_t head = reply.find("\r\n\r\n") + 4;
    connection.send(std::string_view(reply).substr(0, head)) &&
        connection.drip(std::string_view(reply).substr(head), milliseconds(100));
  });
  // The body {"success":true,"data":[2]} is 27 bytes, about 2.7 s of dripping. The reply is taken
  // as JSON even with an empty content-type label.
  const Outcome body = sendTo(ascii(slower.baseUrl()));
  EXPECT_TRUE(body.result);
  EXPECT_EQ(body.reply, u"[2]");
  EXPECT_EQ(log(), std::nullopt);
}

// Redirects do not start the reply limit again.
TEST_F(SendRequestTest, TheReplyLimitCoversTheWholeRedirectChain) {
  setHttpTimeouts({std::chrono::seconds(5), milliseconds(1000)});
  test::RawServer hops([](test::RawConnection& connection) {
    connection.readRequest();
    connection.pause(milliseconds(400)) &&
        connection.send(
            "HTTP/1.1 307 Again\r\nLocation: /again\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
  });
  const Outcome outcome = sendTo(ascii(hops.baseUrl()));
  // Ended by the limit, not by a reply: false, and no log line.
  EXPECT_FALSE(outcome.result);
  // Each hop waits 400 ms, so at most three hops finish and a fourth may begin inside 1000 ms. A
  // limit restarted on each hop would let the chain run on toward the redirect cap.
  EXPECT_LE(hops.requests().size(), 4u);
  EXPECT_EQ(log(), std::nullopt);
}

// Replies that break off or are no HTTP at all: a failed exchange, never an error.
struct BrokenReplyCase {
  // The script a RawServer runs on the connection it accepts.
  std::string name;
  test::RawServer::Script script;
};
void PrintTo(const BrokenReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenReply : public SendRequestTest, public testing::WithParamInterface<BrokenReplyCase> {};

TEST_P(BrokenReply, IsNoAnswerAndIsNotLogged) {
  test::RawServer broken(GetParam().script);
  const Outcome outcome = sendTo(ascii(broken.baseUrl()));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  // Each script handles one request; any second request would show up in this count.
  EXPECT_EQ(broken.requests().size(), 1u);
  EXPECT_EQ(log(), std::nullopt);
}

// Four transport failures: a body shorter than its Content-Length before the close, a greeting
// that is no HTTP, a reset before the body ends, and a close with nothing sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenReply,
    testing::Values(
        BrokenReplyCase{"ContentLengthLargerThanTheBodyThenClose",
                        [](test::RawConnection& c) {
                          c.readRequest();
                          // Promises 500 bytes but sends only 27; the script then returns and the
                          // connection closes.
                          c.send(
                              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                              "Content-Length: 500\r\n\r\n{\"success\":true,\"data\":[1]}");
                        }},
        BrokenReplyCase{"NotHttp",
                        [](test::RawConnection& c) {
                          c.readRequest();
                          c.send("SSH-2.0-OpenSSH_9.2\r\nProtocol mismatch.\r\n");
                        }},
        BrokenReplyCase{"ResetInTheMiddleOfTheBody",
                        [](test::RawConnection& c) {
                          c.readRequest();
                          const std::string reply = test::httpReply(
                              200, "application/json", R"({"success":true,"data":[1,2,3,4]})");
                          // Holds back the last 10 bytes and waits 50 ms, then resets instead of
                          // closing.
                          c.send(std::string_view(reply).substr(0, reply.size() - 10));
                          c.pause(milliseconds(50));
                          c.reset();
                        }},
        BrokenReplyCase{"ClosedWithoutAWord", [](test::RawConnection& c) { c.readRequest(); }}),
    [](const testing::TestParamInfo<BrokenReplyCase>& param) { return param.param.name; });

TEST_F(SendRequestTest, AReplyBodyUpToTheCapIsRead) {
  // Blanks around a JSON text are well-formed; this one has no "success".
  server_->setReply(json(200, std::string(kCap - 2, ' ') + "{}"));
  // kCap − 2 blanks plus "{}" is exactly kCap bytes. At the cap the body is read and parsed, and
  // without "success" it is a plain false with nothing logged.
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(log(), std::nullopt);
}

TEST_F(SendRequestTest, AReplyBodyOverTheCapIsAnError) {
  // One more blank makes kCap + 1 bytes. Reading stops with the over-cap error, which is logged.
  server_->setReply(json(200, std::string(kCap - 1, ' ') + "{}"));
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.reply, u"");
  EXPECT_EQ(log(), logLine("reply body larger than 8388608 bytes"));
}

// The library's error holds the whole text; the log keeps its start, exact, and says how
// much it left out.
TEST_F(SendRequestTest, AHugeRefusedReplyWritesOneCutLine) {
  // An array of about 7 MB, under the cap, so it is read whole and then refused because it is a
  // top-level array.
  std::string array = "[1";
  while (array.size() < 7 * 1000 * 1000) array += ",1";
  array += "]";
  server_->setReply(json(200, array));
  EXPECT_FALSE(send().result);
  const std::string message = "<TJsonObject>\"\" parse error: " + array;
  // The log keeps kLogMessageLimit characters counting the prefix, so the message keeps the limit
  // minus the prefix length. The prefix is one byte per character, so its size is its character
  // count.
  const std::size_t kept = kLogMessageLimit - (std::string(kPrefix).size());
  EXPECT_EQ(log(), kStamp + std::string(kPrefix) + message.substr(0, kept) + " [... " +
                       std::to_string(message.size() - kept) + " caracteres omitidos]\r\n");
}

TEST_F(SendRequestTest, AnEndlessReplyBodyStopsAtTheCap) {
  ScriptedReply endless = json(200, "");
  // The server sends without end. Reading must stop at kCap and log the same over-cap line as a
  // finite oversized body does.
  endless.endlessBody = true;
  server_->setReply(endless);
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(log(), logLine("reply body larger than 8388608 bytes"));
}

TEST_F(SendRequestTest, AnEndlessBodyWithARefusedStatusIsNoAnswer) {
  ScriptedReply endless = json(500, "");
  endless.endlessBody = true;
  server_->setReply(endless);
  const Outcome outcome = send();
  EXPECT_FALSE(outcome.result);
  // The refused status must end the exchange: false, and no over-cap line even though the body
  // never ends.
  EXPECT_EQ(log(), std::nullopt);
}

// A file where the log folder should be: the log's own error leaves SendRequest.
TEST_F(SendRequestTest, AnErrorOfTheLogLeavesSendRequest) {
  // A regular file named Log blocks the folder the log needs.
  std::ofstream(dir_ / "Log") << "x";
  // A 204 with no body makes SendRequest log "empty reply body", and that write meets the blocked
  // folder.
  server_->setReply(json(204, ""));
  std::u16string reply = u"sobra";
  try {
    SendRequest(reply, u"/app/buscaProduto", baseUrl(), u"quorvel", u"{}");
    ADD_FAILURE() << "no error left SendRequest";
  } catch (const InputOutputError& error) {
#ifdef _WIN32
    EXPECT_EQ(std::string(error.what()), test::windowsText(ERROR_ALREADY_EXISTS));
#else
    EXPECT_EQ(std::string(error.what()), "Not a directory");
#endif
  }
  // The reply was already emptied when the log raised, so "sobra" is gone on this path too.
  EXPECT_EQ(reply, u"");
}

}  // namespace
}  // namespace varnok
