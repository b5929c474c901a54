#include "varnok/request.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "system.h"
#include "varnok/json.h"
#include "varnok/log.h"
#include "varnok/platform.h"
#include "varnok/standard_json.h"
#include "varnok/utf.h"

namespace varnok {
namespace {

// A reply body beyond this size ends the exchange as an error instead of growing
// without bound; a product lookup answers with a few kilobytes, and 8 MiB still holds
// some 40,000 products. The cap also bounds the kiosk's memory: read into nodes, a
// reply costs at most about 40 bytes for each of its bytes (a reply of nothing but
// empty arrays), so the worst one keeps the whole kiosk under 512 MB.
constexpr std::size_t kMaxReplyBytes = std::size_t{8} * 1024 * 1024;
constexpr long kMaxRedirects = 10;

HttpTimeouts& httpTimeouts() noexcept {
  static HttpTimeouts timeouts;
  return timeouts;
}

bool isAcceptedStatus(long status) {
  return status >= 200 && status <= 205;
}

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

// Text is text/*, JSON, XML or JavaScript; a reply without a content type is taken as
// text too. Anything else (images, application/octet-stream) has no text to read.
bool isTextContent(const std::string& contentType) {
  const std::string type = lowerAscii(contentType.substr(0, contentType.find(';')));
  const auto endsWith = [&type](std::string_view tail) {
    return type.size() >= tail.size() &&
           type.compare(type.size() - tail.size(), tail.size(), tail) == 0;
  };
  return type.find_first_not_of(" \t") == std::string::npos || type.rfind("text/", 0) == 0 ||
         endsWith("/json") || endsWith("+json") || endsWith("/xml") || endsWith("+xml") ||
         endsWith("/javascript");
}

// The reply body as text for the envelope: read as UTF-8 whatever the charset label
// says (each ill-formed sequence, a Latin-1 "\xE3" for instance, becomes U+FFFD), then
// checked as standard JSON (RFC 8259) and written back compactly; the lenient document
// reader sees only that text, so a byte-order mark is gone and a repeated member name
// has been settled the standard way.
// The raw body is released as soon as it has been read, before the document reader
// builds its tree, so that the largest reply does not stay in memory three times over.
std::u16string replyText(system::HttpResult& result) {
  if (result.bodyTooLarge) {
    throw std::runtime_error("reply body larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (!isTextContent(result.contentType) || result.body.empty()) {
    throw std::runtime_error("empty reply body");
  }
  std::u16string text = varnok::json::FromUtf8(result.body);
  std::string().swap(result.body);
  try {
    return varnok::json::RewriteStandardJson(std::move(text));
  } catch (const varnok::json::MalformedJson& error) {
    throw std::runtime_error(std::string("reply body is not well-formed JSON: ") + error.what());
  }
}

bool unwrapEnvelope(std::u16string& reply, std::u16string text) {
  varnok::json::TJsonObject envelope;
  envelope.Parse(text);
  // The tree holds copies of all it needs: the reply's text goes before the data is
  // written out again, so that the largest reply is not in memory three times over.
  std::u16string().swap(text);
  if (envelope.Values(u"success").AsBoolean()) {
    std::u16string data = envelope.Values(u"data").Stringify();
    if (data == u"null") {
      return false;
    }
    reply = std::move(data);
    return true;
  }
  reply = envelope.Values(u"message").AsString();
  return false;
}

bool exchange(std::u16string& reply, std::u16string_view resource, std::u16string_view baseUrl,
              std::u16string_view store, std::u16string_view body, bool& serverAnswered) {
  std::u16string url(baseUrl);
  url += u'/';
  url += resource;
  const HttpTimeouts timeouts = httpTimeouts();
  system::HttpResult result =
      system::postJson(varnok::json::ToUtf8(url),
                       varnok::json::ToUtf8(authorizationHeader(store, resource, localNow())),
                       varnok::json::ToUtf8(body),
                       {timeouts.connect, timeouts.reply, kMaxReplyBytes, kMaxRedirects});
  serverAnswered = result.status != 0;
  if (!isAcceptedStatus(result.status)) {
    return false;
  }
  // Once the envelope's tree is gone, whether the reply was read or not.
  const ReleaseAfterLargeReply release(result.body.size());
  return unwrapEnvelope(reply, replyText(result));
}

}  // namespace

void setHttpTimeouts(const HttpTimeouts& timeouts) noexcept {
  httpTimeouts() = timeouts;
}

bool SendRequest(std::u16string& reply, std::u16string_view resource, std::u16string_view baseUrl,
                 std::u16string_view store, std::u16string_view body) {
  bool serverAnswered = false;
  return SendRequest(reply, resource, baseUrl, store, body, serverAnswered);
}

bool SendRequest(std::u16string& reply, std::u16string_view resource, std::u16string_view baseUrl,
                 std::u16string_view store, std::u16string_view body, bool& serverAnswered) {
  reply.clear();
  serverAnswered = false;
  std::u16string message;
  try {
    return exchange(reply, resource, baseUrl, store, body, serverAnswered);
  } catch (const std::exception& error) {
    message = errorMessage(error);
  } catch (...) {
    message = u"unknown error";
  }
  reply.clear();
  // An error of the log itself leaves SendRequest.
  LogError(u"Erro ao Enviar Solicitação - " + message);
  return false;
}

}  // namespace varnok
