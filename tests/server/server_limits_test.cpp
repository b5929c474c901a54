// The demo store server against clients that are slow, large, greedy or pipelined, as a
// careless or hostile client on a store's network would be: a real process on
// 127.0.0.1, spoken to over raw sockets so that every byte and its timing is ours.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store_server_process.h"

namespace {

using varnok::test::StoreServerProcess;
using Clock = std::chrono::steady_clock;

constexpr const char* kFrozenClock = "2025-12-09 12:00:00";
constexpr const char* kLine = "2025-12-09 12:00:00 ";
const std::string kLookupBody = R"({"cnpj":"quorvel","codigo":"7891234567895"})";
const std::string kArroz =
    R"({"success":true,"data":[{"id":1001,"nome":"Arroz 5kg","preco_venda":21.9}]})";

// A connection from a chosen loopback address (127.0.0.1 unless told otherwise) to the
// server; every wait is bounded.
class RawConnection {
 public:
  RawConnection(int port, const char* from = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  }
  ~RawConnection() { close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  // False once the server has closed the connection (or reset it).
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Reads until the server closes the connection or the time is up.
  std::string readUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string received;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (!waitReadable(end)) break;
      char block[4096];
      const ssize_t n = recv(fd_, block, sizeof block, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      received.append(block, static_cast<std::size_t>(n));
    }
    return received;
  }

  // Whether the server closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds limit) {
    readUntilClosed(limit);
    return closed_;
  }

 private:
  bool waitReadable(Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0))) > 0;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string post(const std::string& path, const std::string& body,
                 const std::string& extraHeaders = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bodies of the answers in a stream of HTTP/1.1 responses, in their order.
std::vector<std::string> answerBodies(const std::string& stream) {
  std::vector<std::string> bodies;
  std::size_t at = 0;
  while ((at = stream.find("HTTP/1.1 ", at)) != std::string::npos) {
    const std::size_t length = stream.find("Content-Length: ", at);
    const std::size_t headersEnd = stream.find("\r\n\r\n", at);
    if (length == std::string::npos || headersEnd == std::string::npos) break;
    const std::size_t size = std::stoul(stream.substr(length + 16));
    bodies.push_back(stream.substr(headersEnd + 4, size));
    at = headersEnd + 4 + size;
  }
  return bodies;
}

std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string bodyOf(const std::string& answer) {
  const auto bodies = answerBodies(answer);
  return bodies.empty() ? "" : bodies.front();
}

class StoreServerLimits : public testing::Test {
 protected:
  StoreServerLimits() : server_({"--clock", kFrozenClock}) {}

  // Every request line that the server logged after its address line.
  std::vector<std::string> logLines(std::size_t count) const {
    const std::string output = server_.outputWithLines(count + 1);
    std::vector<std::string> lines;
    std::size_t start = output.find('\n') + 1;
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(output.substr(start, end - start));
    }
    return lines;
  }

  StoreServerProcess server_;
};

// A trickle of bytes does not keep a connection open: each phase has its own deadline
// from its start, and meanwhile the server answers everyone else.
TEST_F(StoreServerLimits, ClosesConnectionsThatMissAPhasesDeadline) {
  RawConnection silent(server_.port());
  RawConnection slowHeaders(server_.port(), "127.0.0.2");
  RawConnection slowBody(server_.port(), "127.0.0.3");
  ASSERT_TRUE(silent.connected() && slowHeaders.connected() && slowBody.connected());
  const std::string headers = "POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nX-Pad: ";
  ASSERT_TRUE(
      slowBody.send("POST //app/salvarProdutoCheck HTTP/1.1\r\nContent-Length: 500\r\n\r\n{"));

  // One byte every 250 ms would take 30 s to finish either request.
  const auto start = Clock::now();
  std::size_t sent = 0;
  bool headersOpen = true, bodyOpen = true;
  while ((headersOpen || bodyOpen) && Clock::now() - start < std::chrono::seconds(15)) {
    headersOpen =
        headersOpen && slowHeaders.send(sent < headers.size() ? headers.substr(sent, 1) : "a");
    bodyOpen = bodyOpen && slowBody.send(" ");
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_FALSE(headersOpen) << "still open after 15 s";
  EXPECT_FALSE(bodyOpen) << "still open after 15 s";
  EXPECT_TRUE(silent.closedWithin(std::chrono::seconds(5)));

  // Meanwhile, and afterwards, an ordinary request is answered at once.
  RawConnection lookup(server_.port());
  lookup.send(post("//app/buscaProduto", kLookupBody));
  EXPECT_EQ(bodyOf(lookup.readUntilClosed(std::chrono::seconds(2))),
            R"({"success":false,"message":"Autorização ausente"})");

  std::vector<std::string> lines = logLines(4);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          std::string(kLine) + "127.0.0.1 - - - - refused time: nothing sent within 5 s",
          std::string(kLine) + "127.0.0.1 POST //app/buscaProduto 200 7891234567895 refused token: "
                               "none sent",
          // The request line is read with the rest of the headers.
          std::string(kLine) + "127.0.0.2 - - - - refused time: headers not complete within 5 s",
          std::string(kLine) + "127.0.0.3 POST //app/salvarProdutoCheck - - refused time: body not "
                               "complete within 5 s",
      }));
}

// A body over 64 KiB is refused before it is read, however it is sent.
TEST_F(StoreServerLimits, RefusesLargeBodiesWhetherChunkedOrNot) {
  const std::string tooLarge = "413 Payload Too Large";
  const std::string refused = R"({"success":false,"message":"Corpo da requisição grande demais"})";
  {
    // 10 MB announced in chunks of 1 MB: the first chunk header is enough.
    RawConnection chunked(server_.port());
    chunked.send(
        "POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 10 && chunked.send("100000\r\n" + std::string(0x100000, ' ') + "\r\n");) {
      ++i;
    }
    const std::string answer = chunked.readUntilClosed();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 " + tooLarge);
    EXPECT_EQ(bodyOf(answer), refused);
  }
  {
    // Many small chunks that add up past the limit.
    RawConnection chunked(server_.port());
    std::string request =
        "POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 70; ++i) request += "400\r\n" + std::string(0x400, ' ') + "\r\n";
    chunked.send(request + "0\r\n\r\n");
    EXPECT_EQ(bodyOf(chunked.readUntilClosed()), refused);
  }
  {
    // A chunked body within the limit is read as any other.
    RawConnection chunked(server_.port());
    chunked.send(
        "POST //app/buscaProduto HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Connection: close\r\n\r\n" +
        std::string("10\r\n") + kLookupBody.substr(0, 16) + "\r\n" +
        [] {
          std::ostringstream size;
          size << std::hex << kLookupBody.size() - 16;
          return size.str();
        }() +
        "\r\n" + kLookupBody.substr(16) + "\r\n0\r\n\r\n");
    EXPECT_EQ(bodyOf(chunked.readUntilClosed()),
              R"({"success":false,"message":"Autorização ausente"})");
  }
  {
    RawConnection announced(server_.port());
    announced.send(
        "POST //app/salvarProdutoCheck HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\n\r\n");
    const std::string answer = announced.readUntilClosed();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 " + tooLarge);
    EXPECT_EQ(bodyOf(answer), refused);
  }
  {
    RawConnection headers(server_.port());
    headers.send("POST //app/buscaProduto HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') +
                 "\r\n\r\n");
    const std::string answer = headers.readUntilClosed();
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(bodyOf(answer),
              R"({"success":false,"message":"Cabeçalhos da requisição grandes demais"})");
  }
  const std::string sizeRefused = " - refused size: body over 65536 bytes";
  EXPECT_EQ(logLines(5),
            (std::vector<std::string>{
                kLine + std::string("127.0.0.1 POST //app/buscaProduto 413") + sizeRefused,
                kLine + std::string("127.0.0.1 POST //app/buscaProduto 413") + sizeRefused,
                kLine + std::string("127.0.0.1 POST //app/buscaProduto 200 "
                                    "7891234567895 refused token: none sent"),
                kLine + std::string("127.0.0.1 POST //app/salvarProdutoCheck 413") + sizeRefused,
                kLine + std::string("127.0.0.1 POST //app/buscaProduto 431 - refused "
                                    "size: headers over 8192 bytes"),
            }));
  EXPECT_TRUE(server_.storedChecks().empty());
}

// One address holds at most 32 connections; the next is closed at once, and other
// addresses are served as before.
TEST_F(StoreServerLimits, CapsTheConnectionsOfOneAddress) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(std::make_unique<RawConnection>(server_.port(), "127.0.0.4"));
    ASSERT_TRUE(held.back()->connected());
  }
  // The server has counted them all once it answers a request sent after them.
  RawConnection other(server_.port(), "127.0.0.5");
  other.send(post("//app/buscaProduto", kLookupBody));
  EXPECT_EQ(bodyOf(other.readUntilClosed(std::chrono::seconds(2))),
            R"({"success":false,"message":"Autorização ausente"})");

  RawConnection extra(server_.port(), "127.0.0.4");
  ASSERT_TRUE(extra.connected());
  extra.send(post("//app/buscaProduto", kLookupBody));
  EXPECT_TRUE(extra.closedWithin(std::chrono::seconds(1)));
  EXPECT_EQ(logLines(2)[1],
            kLine + std::string("127.0.0.4 - - - - refused connection: 32 connections open from "
                                "this address"));
}

// Requests sent one after the other on one connection are answered in their order.
TEST_F(StoreServerLimits, AnswersPipelinedRequestsInOrder) {
  RawConnection pipelined(server_.port());
  std::string requests;
  const std::vector<std::string> codes = {"7891234567895", "7891000100028", "7890000000000", "1"};
  for (const auto& code : codes) {
    requests += post("//app/buscaProduto", R"({"cnpj":"quorvel","codigo":")" + code + "\"}");
  }
  requests += "GET /nada HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(pipelined.send(requests));
  const auto bodies = answerBodies(pipelined.readUntilClosed());
  const std::string missing = R"({"success":false,"message":"Autorização ausente"})";
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        missing, missing, missing, missing,
                        R"({"success":false,"message":"Recurso não encontrado: /nada"})"}));
  const auto lines = logLines(5);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    EXPECT_EQ(lines[i], kLine + std::string("127.0.0.1 POST //app/buscaProduto 200 ") + codes[i] +
                            " refused token: none sent");
  }
  EXPECT_EQ(lines[4], kLine + std::string("127.0.0.1 GET /nada 404 - refused request: Recurso "
                                          "não encontrado: /nada"));

  // A connection is closed after 100 answers; the 100th says so.
  RawConnection greedy(server_.port());
  std::string many;
  for (int i = 0; i < 150; ++i) many += post("//app/buscaProduto", kLookupBody);
  greedy.send(many);
  const std::string stream = greedy.readUntilClosed();
  EXPECT_EQ(answerBodies(stream).size(), 100u);
  // Only the last answer closes the connection.
  const std::size_t close = stream.find("Connection: close");
  ASSERT_NE(close, std::string::npos);
  EXPECT_GT(close, stream.rfind("HTTP/1.1 200"));
  EXPECT_EQ(stream.find("Connection: close", close + 1), std::string::npos);
}

}  // namespace
