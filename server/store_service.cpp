/*
 * Checks and answers the kiosk's two JSON requests. Each public method runs inside guarded. A
 * thrown BadRequest there becomes a failure envelope with its status and a "refused <kind>: ..."
 * outcome, and any other exception becomes a 500 with "failed: ...". The body must be one JSON
 * object. The store identifier is read first so the token can be checked against it, then the
 * other members are validated and the database is read or written. Member names are matched
 * ignoring ASCII case, and the log helpers use the same lookup.
 */
#include "store_service.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>

#include "request_token.h"
#include "varnok/platform.h"

namespace varnok::store {

namespace {

using json = nlohmann::ordered_json;

// A request the client must mend; answered with status and the message in the envelope.
// kind names what was wrong in the request log: "store" for the store identifier,
// "request" for anything else.
struct BadRequest {
  int status;
  std::string message;
  const char* kind = "request";
};

// Invalid UTF-8 (an unknown path echoed back, say) must not stop a reply from being written.
std::string dump(const json& value) {
  // Indent -1 gives the compact one-line form. The replace handler puts U+FFFD in place of invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string successEnvelope(json data) {
  return dump(json{{"success", true}, {"data", std::move(data)}});
}

bool sameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so "Código" and "CÓDIGO" do not match.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

json parseObject(std::string_view body) {
  // The null callback and false mean a parse error leaves a discarded value, tested next, instead
  // of throwing.
  json document = json::parse(body, nullptr, false);
  if (document.is_discarded()) throw BadRequest{400, "Corpo da requisição não é JSON válido"};
  if (!document.is_object()) throw BadRequest{400, "Corpo da requisição deve ser um objeto JSON"};
  return document;
}

// The kiosk's own JSON library matches member names without regard to ASCII case, so
// the store does too; two members that differ only in case are ambiguous.
const json* findMember(const json& object, std::string_view name) {
  // Scans every member instead of stopping at the first match. So {"codigo":1,"CODIGO":2} is
  // refused as repeated whichever member comes first.
  const json* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!sameIgnoringAsciiCase(key, name)) continue;
    if (found) throw BadRequest{400, "Campo \"" + std::string(name) + "\" repetido"};
    found = &value;
  }
  return found;
}

const json& requireMember(const json& object, std::string_view name) {
  const json* member = findMember(object, name);
  if (!member) throw BadRequest{400, "Campo \"" + std::string(name) + "\" ausente"};
  return *member;
}

std::string requireText(const json& object, std::string_view name) {
  const json& member = requireMember(object, name);
  if (!member.is_string())
    throw BadRequest{400, "Campo \"" + std::string(name) + "\" deve ser texto"};
  return member.get<std::string>();
}

std::size_t utf8Characters(std::string_view text) {
  std::size_t count = 0;
  // Counts every byte that does not have the form 10xxxxxx, that is, every byte that starts a
  // sequence. "São" has four bytes and three characters. Malformed UTF-8 is counted the same way.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// The store identifier, which the token is checked against.
std::string requireStore(const json& object, std::string_view name) {
  try {
    std::string store = requireText(object, name);
    // The limit counts characters, so 64 two-byte letters, 128 bytes in all, still pass.
    if (utf8Characters(store) > kMaxStoreCharacters) {
      throw BadRequest{400, "Campo \"" + std::string(name) + "\" deve ter no máximo " +
                                std::to_string(kMaxStoreCharacters) + " caracteres"};
    }
    return store;
  } catch (BadRequest& bad) {
    bad.kind = "store";
    throw;
  }
}

// A product code as the kiosk sends it: 1 to 13 digits.
std::string requireCodigo(const json& object, std::string_view name) {
  std::string codigo = requireText(object, name);
  // Once every byte is a digit, bytes and characters are the same count. Leading zeros are kept,
  // so "0012" and "12" stay different codes.
  const bool digits = !codigo.empty() && codigo.size() <= kMaxCodigoDigits &&
                      codigo.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) {
    throw BadRequest{400, "Campo \"" + std::string(name) + "\" deve ter de 1 a " +
                              std::to_string(kMaxCodigoDigits) + " dígitos"};
  }
  return codigo;
}

std::int64_t requireInteger(const json& object, std::string_view name) {
  const json& member = requireMember(object, name);
  // nlohmann stores a non-negative integer as unsigned. Any value above 9223372036854775807 is
  // refused, so get cannot wrap it. A number written as 5.0 is a float and is refused as well.
  const bool fits = member.is_number_integer() &&
                    (!member.is_number_unsigned() ||
                     member.get<std::uint64_t>() <=
                         static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  if (!fits) {
    throw BadRequest{400, "Campo \"" + std::string(name) + "\" deve ser número inteiro de 64 bits"};
  }
  return member.get<std::int64_t>();
}

double requireNumber(const json& object, std::string_view name) {
  const json& member = requireMember(object, name);
  if (!member.is_number())
    throw BadRequest{400, "Campo \"" + std::string(name) + "\" deve ser número"};
  // Integers are accepted too and converted to double.
  return member.get<double>();
}

// Returns a failure envelope (status 200, as the kiosk expects it) when the token does
// not belong to this store, resource and day.
// The log says why: a kiosk whose clock is a few days off sends this store's token of
// another day, a stranger sends anything else.
std::optional<Reply> refuseToken(const std::optional<std::string>& authorization,
                                 std::string_view store, std::string_view segment) {
  // Only a missing header is refused here. An empty one goes on to the token check.
  if (!authorization) {
    return Reply{200, failureEnvelope("Autorização ausente"), "refused token: none sent"};
  }
  // Both checks read the clock once, so they cannot fall on different sides of midnight.
  const LocalDateTime now = localNow();
  if (tokenAccepted(*authorization, store, segment, now)) return std::nullopt;
  constexpr int kDriftDays = 7;
  std::string why = "refused token: not this store's";
  if (const auto days = tokenDayOffset(*authorization, store, segment, now, kDriftDays)) {
    // An offset of -2 logs "this store's of 2 days ago (kiosk clock?)", and +1 logs "1 day ahead".
    const int size = *days < 0 ? -*days : *days;
    why = "refused token: this store's of " + std::to_string(size) +
          (size == 1 ? " day" : " days") + (*days < 0 ? " ago" : " ahead") + " (kiosk clock?)";
  }
  return Reply{200, failureEnvelope("Autorização inválida para esta loja ou data"), why};
}

template <typename Handler>
Reply guarded(Handler&& handler) {
  try {
    return handler();
  } catch (const BadRequest& bad) {
    // A missing codigo gives status 400 and the outcome: refused request: Campo "codigo" ausente.
    return Reply{bad.status, failureEnvelope(bad.message),
                 std::string("refused ") + bad.kind + ": " + bad.message};
  } catch (const std::exception& error) {
    return Reply{500, failureEnvelope("Erro interno do servidor"),
                 std::string("failed: ") + error.what()};
  }
}

}  // namespace

std::string timestampText(const LocalDateTime& t) {
  char text[32];
  // "2024-01-31 09:05:07" is 19 characters. snprintf cuts off a wider field instead of writing
  // past the buffer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return text;
}

std::string failureEnvelope(std::string_view message) {
  return dump(json{{"success", false}, {"message", message}});
}

Reply StoreService::lookupProduct(const std::optional<std::string>& authorization,
                                  std::string_view body) {
  return guarded([&] {
    const json request = parseObject(body);
    const std::string store = requireStore(request, "cnpj");
    // The token is checked before codigo. A request with both a bad token and a bad code is
    // refused for its token, and a bad store identifier is refused before either.
    if (auto refused = refuseToken(authorization, store, "buscaProduto")) return *refused;
    const std::string codigo = requireCodigo(request, "codigo");

    // Always an array: empty for an unknown code, and at most one product, since codigo is the
    // table's key.
    json products = json::array();
    if (const auto product = database_.findProduct(codigo)) {
      products.push_back(
          {{"id", product->id}, {"nome", product->nome}, {"preco_venda", product->precoVenda}});
    }
    return Reply{200, successEnvelope(std::move(products))};
  });
}

Reply StoreService::saveProductCheck(const std::optional<std::string>& authorization,
                                     std::string_view body) {
  return guarded([&] {
    const json request = parseObject(body);
    CheckRecord check;
    // These names are upper case, but findMember ignores case, so any spelling of each is
    // accepted.
    check.cnpj = requireStore(request, "CNPJ");
    if (auto refused = refuseToken(authorization, check.cnpj, "salvarProdutoCheck"))
      return *refused;
    check.codigo = requireCodigo(request, "CODIGO");
    check.idProduto = requireInteger(request, "ID_PRODUTO");
    // The scale code must meet the same 1 to 13 digit rule as CODIGO.
    check.codigoBalanca = requireCodigo(request, "CODIGO_BALANCA");
    check.precoVenda = requireNumber(request, "PRECO_VENDA");
    check.qtd = requireNumber(request, "QTD");
    check.idUsuario = requireInteger(request, "ID_USUARIO");

    // The arrival time is taken only after every check passes. The reply carries the new row's id.
    const std::int64_t id = database_.addCheck(check, timestampText(localNow()));
    return Reply{200, successEnvelope(json{{"id", id}})};
  });
}

std::string codigoForLog(std::string_view body) {
  const json request = json::parse(body, nullptr, false);
  if (!request.is_object()) return "-";
  std::string codigo;
  try {
    // Looking up "codigo" also finds "CODIGO". A repeated member throws BadRequest, which becomes
    // "-".
    const json* member = findMember(request, "codigo");
    if (!member || !member->is_string()) return "-";
    codigo = member->get<std::string>();
  } catch (const BadRequest&) {
    return "-";
  }
  constexpr std::size_t kMaxShown = 40;
  // A long value becomes 40 bytes plus "...". The cut may fall inside a multi-byte character.
  if (codigo.size() > kMaxShown) codigo = codigo.substr(0, kMaxShown) + "...";
  return codigo.empty() ? "-" : printableForLog(std::move(codigo));
}

std::string printableForLog(std::string text) {
  for (char& c : text) {
    // Space, every control byte and DEL become "?". Bytes from 0x80 up pass, so UTF-8 letters stay
    // as they are.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace varnok::store
