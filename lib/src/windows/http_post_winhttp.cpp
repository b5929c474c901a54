// HTTP through WinHTTP, Windows' own client. WinHTTP limits each connection and each
// wait for data, but not a whole reply: a watcher thread closes the request once the
// reply's time is up, which ends whatever call is waiting on it. Redirects are followed
// here rather than by WinHTTP, so that the limit and the count hold across the chain
// whatever the Windows version.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "../system.h"

namespace varnok::system {
namespace {

using Clock = std::chrono::steady_clock;

class Handle {
 public:
  explicit Handle(HINTERNET handle = nullptr) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HINTERNET get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) {
      WinHttpCloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HINTERNET handle_;
};

std::wstring wide(const std::string& utf8) {
  const int units =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), units);
  return text;
}

DWORD milliseconds(std::chrono::milliseconds duration) {
  return static_cast<DWORD>(std::max<std::chrono::milliseconds::rep>(duration.count(), 1));
}

// Holds the deadline of one exchange and closes its request when the deadline passes.
// Until the first request goes out the deadline is the connect and the reply limit
// together, a backstop as in the Linux client; from then on it is the reply limit.
class ReplyWatch {
 public:
  explicit ReplyWatch(const HttpLimits& limits)
      : limits_(limits),
        deadline_(Clock::now() + limits.connect + limits.reply),
        thread_([this] { run(); }) {}
  ~ReplyWatch() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  ReplyWatch(const ReplyWatch&) = delete;
  ReplyWatch& operator=(const ReplyWatch&) = delete;

  void requestSent() {
    {
      std::lock_guard lock(mutex_);
      if (sent_) return;
      sent_ = true;
      deadline_ = std::min(deadline_, Clock::now() + limits_.reply);
    }
    changed_.notify_one();
  }

  // What is left of the time, for WinHTTP's own waits.
  std::chrono::milliseconds remaining() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  }

  // The request the watch closes when the time is up; false when it is already up.
  bool watch(HINTERNET request) {
    std::lock_guard lock(mutex_);
    request_ = request;
    return !expired_;
  }

  // Closes the watched request unless the watch has closed it already.
  void close(HINTERNET request) {
    std::lock_guard lock(mutex_);
    if (request_ == request) {
      request_ = nullptr;
      WinHttpCloseHandle(request);
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !finished_ &&
          Clock::now() >= deadline_) {
        expired_ = true;
        if (request_ != nullptr) {
          WinHttpCloseHandle(request_);
          request_ = nullptr;
        }
        return;
      }
    }
  }

  HINTERNET request_ = nullptr;
  const HttpLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point deadline_;
  bool sent_ = false;
  bool finished_ = false;
  bool expired_ = false;
  std::thread thread_;
};

void CALLBACK noteStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context != 0) {
    reinterpret_cast<ReplyWatch*>(context)->requestSent();
  }
}

// WinHTTP's wait for the next data never outlasts the exchange's deadline.
bool limitNextWait(HINTERNET request, ReplyWatch& watch) {
  DWORD wait = milliseconds(watch.remaining());
  return WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &wait, sizeof wait) &&
         WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
}

std::string narrow(const std::wstring& text) {
  std::string bytes;
  for (const wchar_t c : text) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return bytes;
}

std::wstring headerOf(HINTERNET request, DWORD query) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
    return {};
  }
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, query, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

// Where one request goes.
struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, exactly as it goes on the wire
};

std::optional<Target> parse(const std::wstring& url) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) ||
      parts.dwHostNameLength == 0) {
    return std::nullopt;
  }
  Target target;
  target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.path.empty()) target.path = L"/";
  return target;
}

// The target a Location header names, relative to the request that got it.
std::optional<Target> redirected(const Target& from, const std::wstring& location) {
  if (location.starts_with(L"http://") || location.starts_with(L"https://")) {
    return parse(location);
  }
  const std::wstring origin = std::wstring(from.secure ? L"https:" : L"http:");
  if (location.starts_with(L"//")) {
    return parse(origin + location);
  }
  const std::wstring base = origin + L"//" + from.host + L":" + std::to_wstring(from.port);
  if (location.starts_with(L"/")) {
    return parse(base + location);
  }
  const std::wstring path = from.path.substr(0, from.path.find(L'?'));
  return parse(base + path.substr(0, path.rfind(L'/') + 1) + location);
}

// One request and its reply. Returns the status (0 when the exchange broke off) and, for a
// redirect, the Location header.
struct Hop {
  long status = 0;
  std::wstring location;
};

Hop exchangeOnce(HINTERNET session, const Target& target, const std::wstring& method,
                 const std::wstring& headers, const std::string& body, const HttpLimits& limits,
                 ReplyWatch& watch, HttpResult& result) {
  const Handle connection(WinHttpConnect(session, target.host.c_str(), target.port, 0));
  if (!connection) return {};
  // No escaping: the path goes on the wire exactly as joined.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (target.secure ? WINHTTP_FLAG_SECURE : 0);
  const HINTERNET request =
      WinHttpOpenRequest(connection.get(), method.c_str(), target.path.c_str(), nullptr,
                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request == nullptr) return {};
  if (!watch.watch(request)) {
    WinHttpCloseHandle(request);
    return {};
  }
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // One request per connection, as each exchange opens its own.
  DWORD noKeepAlive = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &noKeepAlive, sizeof noKeepAlive);
  WinHttpSetStatusCallback(request, &noteStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

  Hop hop;
  const bool complete = [&] {
    if (!limitNextWait(request, watch) ||
        !WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), reinterpret_cast<DWORD_PTR>(&watch)) ||
        !limitNextWait(request, watch) || !WinHttpReceiveResponse(request, nullptr)) {
      return false;
    }
    DWORD status = 0;
    DWORD statusBytes = sizeof status;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusBytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return false;
    }
    hop.status = static_cast<long>(status);
    hop.location = headerOf(request, WINHTTP_QUERY_LOCATION);
    result.contentType = narrow(headerOf(request, WINHTTP_QUERY_CONTENT_TYPE));
    result.body.clear();
    for (;;) {
      DWORD available = 0;
      if (!limitNextWait(request, watch) || !WinHttpQueryDataAvailable(request, &available)) {
        return false;
      }
      if (available == 0) break;
      if (available > limits.maxBodyBytes - result.body.size()) {
        result.bodyTooLarge = true;
        return false;
      }
      const std::size_t at = result.body.size();
      result.body.resize(at + available);
      DWORD got = 0;
      if (!WinHttpReadData(request, result.body.data() + at, available, &got)) {
        return false;
      }
      result.body.resize(at + got);
    }
    // A body that ends before its announced length broke off.
    const std::wstring length = headerOf(request, WINHTTP_QUERY_CONTENT_LENGTH);
    return length.empty() || std::to_wstring(result.body.size()) == length;
  }();
  watch.close(request);
  if (!complete && !result.bodyTooLarge) {
    hop.status = 0;
  }
  return hop;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResult postJson(const std::string& url, const std::string& authorization,
                    const std::string& body, const HttpLimits& limits) {
  HttpResult result;
  std::optional<Target> target = parse(wide(url));
  if (!target) return result;

  // No user agent, and no proxy: the settings file is the kiosk's only configuration.
  const Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return result;
  const int connect = static_cast<int>(milliseconds(limits.connect));
  const int reply = static_cast<int>(milliseconds(limits.reply));
  WinHttpSetTimeouts(session.get(), connect, connect, reply, reply);

  const std::wstring authorizationHeader = L"Authorization: " + wide(authorization) + L"\r\n";
  std::wstring method = L"POST";
  std::string sentBody = body;
  const Target first = *target;
  ReplyWatch watch(limits);
  for (long redirects = 0;; ++redirects) {
    // The token goes only to the server it was made for, as with libcurl.
    const bool sameServer =
        target->host == first.host && target->port == first.port && target->secure == first.secure;
    std::wstring headers = L"Accept: */*\r\n";
    if (method == L"POST") headers += L"Content-Type: application/json\r\n";
    if (sameServer) headers += authorizationHeader;
    const Hop hop =
        exchangeOnce(session.get(), *target, method, headers, sentBody, limits, watch, result);
    if (hop.status == 0 && !result.bodyTooLarge) {
      result = HttpResult{};
      return result;
    }
    result.status = hop.status;
    if (result.bodyTooLarge || !isRedirect(hop.status) || hop.location.empty()) {
      return result;
    }
    if (redirects >= limits.maxRedirects) {
      return HttpResult{};
    }
    target = redirected(*target, hop.location);
    if (!target) return HttpResult{};
    // 301, 302 and 303 go on as GET without the body, 307 and 308 repeat the POST.
    if (hop.status != 307 && hop.status != 308) {
      method = L"GET";
      sentBody.clear();
    }
  }
}

}  // namespace varnok::system
