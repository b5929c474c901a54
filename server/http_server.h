// The store server's HTTP front: an event loop (on two threads) holds every connection,
// so that slow or silent clients cost a few kilobytes each and never a thread, and each phase
// of a request has a deadline of its own that no trickle of bytes can push back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace varnok::store {

// What a store's network may cost the server, per connection and in all.
struct HttpLimits {
  // From the connection (or the previous answer) to the end of the request's headers.
  std::chrono::milliseconds headerTime{5000};
  // From the end of the headers to the end of the body.
  std::chrono::milliseconds bodyTime{5000};
  // For writing one answer to a client that does not read it.
  std::chrono::milliseconds writeTime{5000};
  std::size_t headerBytes = 8 * 1024;
  // The kiosk's bodies are a few hundred bytes; anything near this size is no request of it.
  std::size_t bodyBytes = 64 * 1024;
  // A kiosk holds one connection at a time; a handful of kiosks may share one address
  // behind a router.
  std::size_t connectionsPerAddress = 32;
  std::size_t connections = 512;
  // Pipelined requests answered on one connection before it is closed, so that no
  // client keeps the server busy for ever on one connection.
  std::size_t requestsPerConnection = 100;
};

struct HttpRequest {
  std::string address;  // the client's IP address
  std::string method;
  std::string path;
  std::optional<std::string> authorization;  // absent when missing or empty
  std::string body;
};

struct HttpAnswer {
  int status = 200;
  std::string body;     // JSON, UTF-8
  std::string outcome;  // for the request log: "served", "refused token: ...", ...
  std::string allow;    // the Allow header of a 405, empty otherwise
  std::string contentType = "application/json; charset=utf-8";
};

// One line of the request log: address, method, path, status, codigo (or "-") and the
// outcome in a few words.
struct HttpLogEntry {
  std::string address;
  std::string method;
  std::string path;
  int status = 0;    // 0 when nothing was answered
  std::string body;  // empty when over 1 KiB, far more than a kiosk sends
  std::string outcome;
  // From the request read whole to its answer; zero when nothing was answered.
  std::chrono::steady_clock::duration took{};
};

class HttpServer {
 public:
  // Hands a complete request over and gets its answer back through done, which may be
  // called from any thread.
  using Dispatch = std::function<void(HttpRequest, std::function<void(HttpAnswer)> done)>;
  using Log = std::function<void(const HttpLogEntry&)>;

  HttpServer(HttpLimits limits, Dispatch dispatch, Log log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port (0 picks a free port); returns the port, or -1 when it cannot.
  int bind(const std::string& host, int port);
  // Serves on threads of its own until stop(). Whatever runs the dispatched requests
  // must have finished before the server is destroyed.
  void start();
  void stop();

 private:
  // Public to the connections of the implementation file only.
 public:
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace varnok::store
