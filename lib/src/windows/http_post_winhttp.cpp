// HTTP through WinHTTP, Windows' own client. WinHTTP limits each connection and each
// wait for data, but not a whole reply: a watcher thread closes the request once the
// reply's time is up, which ends whatever call is waiting on it.
#include <windows.h>
#include <winhttp.h>

#include <condition_variable>
#include <mutex>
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
  ReplyWatch(HINTERNET request, const HttpLimits& limits)
      : request_(request),
        limits_(limits),
        deadline_(Clock::now() + limits.connect + limits.reply),
        thread_([this] { watch(); }) {}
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

  // Whether the watch closed the request; otherwise the caller closes it after the watch.
  bool requestClosed() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !finished_ &&
          Clock::now() >= deadline_) {
        expired_ = true;
        WinHttpCloseHandle(request_);
        return;
      }
    }
  }

  HINTERNET request_;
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

std::wstring contentTypeOf(HINTERNET request) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &bytes, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) {
    return {};
  }
  std::wstring type(bytes / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_TYPE, WINHTTP_HEADER_NAME_BY_INDEX,
                           type.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  type.resize(bytes / sizeof(wchar_t));
  return type;
}

std::string narrow(const std::wstring& text) {
  std::string bytes;
  for (const wchar_t c : text) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return bytes;
}

// Sends the request and reads the reply into result; false when the exchange broke off.
bool run(HINTERNET request, const std::string& authorization, const std::string& body,
         const HttpLimits& limits, ReplyWatch& watch, HttpResult& result) {
  const std::wstring headers =
      L"Content-Type: application/json\r\nAuthorization: " + wide(authorization) + L"\r\n";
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
  result.status = static_cast<long>(status);
  result.contentType = narrow(contentTypeOf(request));
  for (;;) {
    DWORD available = 0;
    if (!limitNextWait(request, watch) || !WinHttpQueryDataAvailable(request, &available)) {
      return false;
    }
    if (available == 0) {
      return true;
    }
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
}

}  // namespace

HttpResult postJson(const std::string& url, const std::string& authorization,
                    const std::string& body, const HttpLimits& limits) {
  HttpResult result;
  const std::wstring wideUrl = wide(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wideUrl.c_str(), static_cast<DWORD>(wideUrl.size()), 0, &parts) ||
      (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
    return result;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);

  // The settings file is the kiosk's only configuration: no proxy from the system.
  const Handle session(WinHttpOpen(L"Varnok", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return result;
  const int connect = static_cast<int>(milliseconds(limits.connect));
  const int reply = static_cast<int>(milliseconds(limits.reply));
  WinHttpSetTimeouts(session.get(), connect, connect, reply, reply);
  DWORD redirects = static_cast<DWORD>(limits.maxRedirects);
  WinHttpSetOption(session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects,
                   sizeof redirects);
  const Handle connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return result;
  // No escaping: the path goes on the wire exactly as joined.
  const DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY |
                      (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  const HINTERNET request =
      WinHttpOpenRequest(connection.get(), L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
  if (request == nullptr) return result;
  WinHttpSetStatusCallback(request, &noteStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

  bool complete = false;
  bool closedByWatch = false;
  {
    ReplyWatch watch(request, limits);
    complete = run(request, authorization, body, limits, watch, result);
    closedByWatch = watch.requestClosed();
  }
  if (!closedByWatch) {
    WinHttpCloseHandle(request);
  }
  // An exchange that broke off has no answer, whatever status line came first; only
  // our own stop for an oversized body keeps its status.
  if (!complete && !result.bodyTooLarge) {
    result.status = 0;
    result.body.clear();
  }
  return result;
}

}  // namespace varnok::system
