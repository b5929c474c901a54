// HTTP through libcurl.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "../system.h"

namespace varnok::system {
namespace {

struct CurlEasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyCleanup>;

struct CurlListFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListFree>;

void appendHeader(CurlList& list, const std::string& header) {
  curl_slist* head = curl_slist_append(list.get(), header.c_str());
  if (head == nullptr) {
    throw std::bad_alloc();
  }
  (void)list.release();
  list.reset(head);
}

template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) {
    throw std::runtime_error(curl_easy_strerror(code));
  }
}

// libcurl's global set-up is not thread-safe; doing it once, before the first handle,
// keeps curl_easy_init from doing it behind our back.
void initialiseCurlOnce() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) {
    throw std::runtime_error(curl_easy_strerror(code));
  }
}

struct Transfer {
  HttpResult* result;
  const HttpLimits* limits;
  // When the first request went out; the reply limit counts from there, across
  // redirects, to the last byte of the body.
  std::optional<std::chrono::steady_clock::time_point> requestSent;
};

size_t collectBody(char* data, size_t size, size_t count, void* userData) {
  auto* transfer = static_cast<Transfer*>(userData);
  const std::size_t bytes = size * count;
  std::string& body = transfer->result->body;
  if (bytes > transfer->limits->maxBodyBytes - body.size()) {
    transfer->result->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  body.append(data, bytes);
  return bytes;
}

// Called once a connection stands, right before each request of the exchange is sent.
int noteRequestSent(void* userData, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(userData);
  if (!transfer->requestSent) {
    transfer->requestSent = std::chrono::steady_clock::now();
  }
  return CURL_PREREQFUNC_OK;
}

// Ends the exchange once the reply has taken longer than its limit, however steadily
// the server trickles it: a byte now and then must not hold the kiosk for ever.
int watchReplyTime(void* userData, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* transfer = static_cast<const Transfer*>(userData);
  if (!transfer->requestSent) {
    return 0;
  }
  return std::chrono::steady_clock::now() - *transfer->requestSent > transfer->limits->reply ? 1
                                                                                             : 0;
}

}  // namespace

HttpResult postJson(const std::string& url, const std::string& authorization,
                    const std::string& body, const HttpLimits& limits) {
  initialiseCurlOnce();
  CurlEasy handle(curl_easy_init());
  if (!handle) {
    throw std::runtime_error("HTTP client could not be created");
  }
  CURL* h = handle.get();

  CurlList headers;
  appendHeader(headers, "Content-Type: application/json");
  appendHeader(headers, "Authorization: " + authorization);
  appendHeader(headers, "Expect:");  // no 100-continue round trip before the body

  HttpResult result;
  Transfer transfer{&result, &limits, std::nullopt};

  setOption(h, CURLOPT_URL, url.c_str());
  // The path goes on the wire exactly as joined: "//app/buscaProduto" keeps its double
  // slash, and dot segments in a resource are not resolved away either.
  setOption(h, CURLOPT_PATH_AS_IS, 1L);
  setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  setOption(h, CURLOPT_FOLLOWLOCATION, 1L);
  setOption(h, CURLOPT_MAXREDIRS, limits.maxRedirects);
  // The settings file is the kiosk's only configuration: no proxy from the environment.
  setOption(h, CURLOPT_PROXY, "");
  setOption(h, CURLOPT_NOSIGNAL, 1L);
  // Each connection gets the connect limit; the reply limit runs from the first request
  // sent. The client's own overall limit is both together, a backstop that also fires
  // between the checks of the progress callback, which runs about once a second.
  setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  setOption(h, CURLOPT_TIMEOUT_MS, static_cast<long>((limits.connect + limits.reply).count()));
  setOption(h, CURLOPT_PREREQFUNCTION, &noteRequestSent);
  setOption(h, CURLOPT_PREREQDATA, &transfer);
  setOption(h, CURLOPT_NOPROGRESS, 0L);
  setOption(h, CURLOPT_XFERINFOFUNCTION, &watchReplyTime);
  setOption(h, CURLOPT_XFERINFODATA, &transfer);
  setOption(h, CURLOPT_HTTPHEADER, headers.get());
  setOption(h, CURLOPT_POST, 1L);
  setOption(h, CURLOPT_POSTFIELDS, body.data());
  setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  setOption(h, CURLOPT_WRITEFUNCTION, &collectBody);
  setOption(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode transportError = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  const char* contentType = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK &&
      contentType != nullptr) {
    result.contentType = contentType;
  }
  // An exchange that broke off has no answer, whatever status line came first; only
  // our own stop for an oversized body keeps its status.
  if (transportError != CURLE_OK && !result.bodyTooLarge) {
    result.status = 0;
    result.body.clear();
  }
  return result;
}

}  // namespace varnok::system
