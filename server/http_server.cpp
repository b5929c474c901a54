#include "http_server.h"

// clang-format off
// Asio's coroutine header uses std::exchange without including <utility>.
#include <utility>
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "varnok/platform.h"

namespace varnok::store {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// What a refused connection's client may still send us while it reads its answer.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{1000};
constexpr std::chrono::milliseconds kAcceptRetry{100};
// How often the heap's free pages go back to the system once connections have closed.
constexpr std::chrono::milliseconds kTrimInterval{2000};
constexpr std::size_t kLoggedBodyBytes = 1024;
// The event loop runs on as many threads as the small PCs it is meant for have cores;
// each connection's handlers run one at a time all the same (a strand per connection).
constexpr int kEventThreads = 2;

std::string seconds(std::chrono::milliseconds time) {
  const auto whole = time.count() / 1000;
  const auto tenths = time.count() % 1000 / 100;
  return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : "") + " s";
}

std::string failureBody(const char* message) {
  return std::string(R"({"success":false,"message":")") + message + "\"}";
}

}  // namespace

struct HttpServer::State {
  HttpLimits limits;
  Dispatch dispatch;
  Log log;
  // Open connections, in all and by address. Connections end on whichever thread
  // drops their last reference, hence the lock. Declared before the event loop, whose
  // end destroys the connections still waiting in it.
  std::mutex countMutex;
  std::size_t open = 0;
  std::map<std::string, std::size_t> openByAddress;

  asio::io_context io{kEventThreads};
  // The acceptor, its retry timer and stop() take turns on a strand of their own.
  asio::strand<asio::io_context::executor_type> acceptStrand = asio::make_strand(io);
  tcp::acceptor acceptor{acceptStrand};
  asio::steady_timer acceptRetry{acceptStrand};
  asio::steady_timer trimTimer{acceptStrand};
  std::atomic<bool> closedSinceTrim{false};
  std::vector<std::thread> threads;

  void accept();
  void onAccept(error_code ec, tcp::socket socket);
  // Counts the connection in, or says why it is refused.
  std::optional<std::string> admit(const std::string& address) {
    std::lock_guard lock(countMutex);
    if (open >= limits.connections) {
      return std::to_string(open) + " connections open, the most there may be";
    }
    std::size_t& mine = openByAddress[address];
    if (mine >= limits.connectionsPerAddress) {
      return std::to_string(mine) + " connections open from this address";
    }
    ++mine;
    ++open;
    return std::nullopt;
  }
  void releaseAddress(const std::string& address) {
    std::lock_guard lock(countMutex);
    auto found = openByAddress.find(address);
    if (--found->second == 0) openByAddress.erase(found);
  }
  void release() {
    {
      std::lock_guard lock(countMutex);
      --open;
    }
    closedSinceTrim = true;
  }
  void trimLater();
};

namespace {

// One client connection: reads a request, waits for its answer, writes it, and reads
// the next one on the same connection only after that, so pipelined requests are
// answered one by one in their order.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::State* server, tcp::socket socket, std::string address)
      : server_(server),
        limits_(server_->limits),
        stream_(std::move(socket)),
        buffer_(limits_.headerBytes * 2),
        address_(std::move(address)) {}
  ~Connection() {
    if (countedForAddress_) server_->releaseAddress(address_);
    server_->release();
  }

  void start() { readHeader(); }

 private:
  using Parser = http::request_parser<http::string_body>;

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
    parser_->body_limit(limits_.bodyBytes);
    stream_.expires_after(limits_.headerTime);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(error_code ec) {
    if (ec) return refuse(ec, "headers");
    const auto& request = parser_->get();
    const auto expect = request[http::field::expect];
    stream_.expires_after(limits_.bodyTime);
    if (beast::iequals(expect, "100-continue") && !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](error_code written, std::size_t) {
                          if (written) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       if (ec) return self->refuse(ec, "body");
                       self->onRequest();
                     });
  }

  void onRequest() {
    received_ = std::chrono::steady_clock::now();
    auto request = parser_->release();
    ++served_;
    clientCloses_ = !request.keep_alive();
    keepAlive_ = !clientCloses_ && served_ < limits_.requestsPerConnection;
    version_ = request.version();
    HttpRequest incoming;
    incoming.address = address_;
    incoming.method = std::string(request.method_string());
    incoming.path = std::string(request.target());
    const auto authorization = request[http::field::authorization];
    if (!authorization.empty()) incoming.authorization = std::string(authorization);
    incoming.body = std::move(request.body());
    method_ = incoming.method;
    path_ = incoming.path;
    // The log shows the codigo of the kiosk's bodies, a few hundred bytes; a larger one
    // is kept no longer than it takes to answer it.
    if (incoming.body.size() <= kLoggedBodyBytes) body_ = incoming.body;
    // The answer may come from a worker thread; it is written from the event loop.
    server_->dispatch(std::move(incoming), [self = shared_from_this()](HttpAnswer answer) {
      auto executor = self->stream_.get_executor();
      asio::post(executor,
                 [self, answer = std::move(answer)]() mutable { self->answer(std::move(answer)); });
    });
  }

  // Logged just before the answer goes out, so that a client that has its answer also
  // finds the line.
  void answer(HttpAnswer answer) {
    // A request refused before it was read whole took no time of ours.
    const auto took = refused_ ? std::chrono::steady_clock::duration{}
                               : std::chrono::steady_clock::now() - received_;
    server_->log({address_, method_, path_, answer.status, body_, answer.outcome, took});
    body_.clear();
    response_ = {};
    response_.version(version_ ? version_ : 11);
    response_.result(static_cast<unsigned>(answer.status));
    response_.set(http::field::content_type, answer.contentType);
    if (!answer.allow.empty()) response_.set(http::field::allow, answer.allow);
    response_.keep_alive(keepAlive_);
    response_.body() = std::move(answer.body);
    response_.prepare_payload();
    stream_.expires_after(limits_.writeTime);
    http::async_write(stream_, response_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->close();
      if (self->keepAlive_) return self->readHeader();
      // A client that asked to close after a request read whole sends nothing more: no
      // unread bytes can turn the close into a reset that loses the answer.
      if (self->clientCloses_ && !self->refused_ && self->buffer_.size() == 0) {
        return self->close();
      }
      self->closeAfterAnswer();
    });
  }

  // A request that cannot be read: too large, too slow or not HTTP.
  void refuse(error_code ec, const char* phase) {
    const bool idle = !parser_->got_some() && buffer_.size() == 0;
    if (ec == beast::error::timeout) {
      // A keep-alive connection that stays quiet is simply closed.
      if (idle && served_ > 0) return close();
      const std::string what = idle ? "nothing sent" : std::string(phase) + " not complete";
      const auto time = phase == std::string("body") ? limits_.bodyTime : limits_.headerTime;
      logHere(0, "refused time: " + what + " within " + seconds(time));
      return close();
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == asio::error::broken_pipe) {
      if (!idle) logHere(0, "refused request: client left mid-request");
      return close();
    }
    if (ec == http::error::body_limit) {
      return answerAndClose(
          413, failureBody("Corpo da requisição grande demais"),
          "refused size: body over " + std::to_string(limits_.bodyBytes) + " bytes");
    }
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return answerAndClose(
          431, failureBody("Cabeçalhos da requisição grandes demais"),
          "refused size: headers over " + std::to_string(limits_.headerBytes) + " bytes");
    }
    answerAndClose(400, failureBody("Requisição inválida"),
                   "refused request: bad HTTP (" + ec.message() + ")");
  }

  void answerAndClose(int status, std::string body, std::string outcome) {
    // The request line is known even when the headers were refused.
    method_ = std::string(parser_->get().method_string());
    path_ = std::string(parser_->get().target());
    keepAlive_ = false;
    refused_ = true;
    answer({status, std::move(body), std::move(outcome), {}});
  }

  void logHere(int status, std::string outcome) {
    std::string method(parser_->get().method_string());
    std::string path(parser_->get().target());
    server_->log({address_, method, path, status, {}, std::move(outcome)});
  }

  // Closing a socket with unread bytes resets the connection, and the client may then
  // lose the answer it was sent; so our side is shut, and what the client still sends
  // is read and dropped for a short while.
  void closeAfterAnswer() {
    // Its client has had its answer: the address may open its next connection, as a
    // kiosk does for its next scan, while this one winds down (it still counts in all).
    server_->releaseAddress(address_);
    countedForAddress_ = false;
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
  }
  void drain() {
    stream_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  HttpServer::State* server_;
  const HttpLimits& limits_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  http::response<http::string_body> response_;
  std::string address_;
  std::string method_, path_, body_;
  unsigned version_ = 11;
  std::size_t served_ = 0;
  bool keepAlive_ = false;
  std::array<char, 4096> discard_{};
  std::size_t drained_ = 0;
  bool countedForAddress_ = true;
  bool refused_ = false;  // answered before its request was read whole
  bool clientCloses_ = false;
  std::chrono::steady_clock::time_point received_{};
};

}  // namespace

void HttpServer::State::accept() {
  acceptor.async_accept(asio::make_strand(io), [this](error_code ec, tcp::socket socket) {
    onAccept(ec, std::move(socket));
  });
}

void HttpServer::State::onAccept(error_code ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors, say: try again shortly rather than spin.
    acceptRetry.expires_after(kAcceptRetry);
    acceptRetry.async_wait([this](error_code waited) {
      if (!waited) accept();
    });
    return;
  }
  error_code addressError;
  const auto remote = socket.remote_endpoint(addressError);
  if (!addressError) {
    std::string address = remote.address().to_string();
    if (auto refused = admit(address)) {
      // Closed at once: a client past the cap waits behind nobody.
      socket.close(addressError);
      log({address, "-", "-", 0, {}, "refused connection: " + *refused});
    } else {
      std::make_shared<Connection>(this, std::move(socket), std::move(address))->start();
    }
  }
  accept();
}

// The allocator keeps the pages that hundreds of closed connections' buffers and bodies
// freed; they go back to the system a moment after, so that the server's memory comes
// back down after a burst or an attack.
void HttpServer::State::trimLater() {
  trimTimer.expires_after(kTrimInterval);
  trimTimer.async_wait([this](error_code waited) {
    if (waited) return;
    if (closedSinceTrim.exchange(false)) releaseFreeMemory();
    trimLater();
  });
}

HttpServer::HttpServer(HttpLimits limits, Dispatch dispatch, Log log)
    : state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->dispatch = std::move(dispatch);
  state_->log = std::move(log);
}

HttpServer::~HttpServer() {
  stop();
}

int HttpServer::bind(const std::string& host, int port) {
  try {
    tcp::resolver resolver(state_->io);
    const auto endpoints = resolver.resolve(
        host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service);
    for (const auto& entry : endpoints) {
      error_code ec;
      tcp::acceptor& acceptor = state_->acceptor;
      acceptor.open(entry.endpoint().protocol(), ec);
      // Only the reuse of TIME_WAIT addresses; SO_REUSEPORT would let a second server
      // share our port and take half of the requests.
      if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(entry.endpoint(), ec);
      if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) return acceptor.local_endpoint().port();
      acceptor.close(ec);
    }
  } catch (const boost::system::system_error&) {
  }
  return -1;
}

void HttpServer::start() {
  state_->accept();
  state_->trimLater();
  for (int i = 0; i < kEventThreads; ++i) {
    state_->threads.emplace_back([state = state_.get()] { state->io.run(); });
  }
}

void HttpServer::stop() {
  if (state_->threads.empty()) return;
  asio::post(state_->acceptStrand, [state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
    state->acceptRetry.cancel();
    state->trimTimer.cancel();
    state->io.stop();
  });
  for (std::thread& thread : state_->threads) thread.join();
  state_->threads.clear();
}

}  // namespace varnok::store
