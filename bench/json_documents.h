// The JSON texts the benchmarks read and write, as UTF-8 bytes:
//   (a) a one-product reply envelope, as the server client reads it;
//   (b) a 10,000-product reply of about 2 MB, as the lookup reads its data;
//   (c) an array nested to the library's depth limit;
//   (d) the largest reply the server client accepts: 4.2 million ones;
//   (e) the same size of empty arrays, the costliest items to read.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "varnok/json.h"

namespace varnok::bench {

// One product as the store server sends it: about 200 bytes, some non-ASCII text.
inline std::string Product(int index) {
  static const char* const kNames[] = {"ARROZ TIPO 1 5KG",
                                       "CAF\xC3\x89 TORRADO E MO\xC3\x8D"
                                       "DO 500G",
                                       "P\xC3\x83O FRANC\xC3\x8AS KG", "LEITE INTEGRAL 1L",
                                       "A\xC3\x87\xC3\x9A"
                                       "CAR REFINADO 1KG"};
  const std::string id = std::to_string(100000 + index);
  return "{\"id\":" + id + ",\"codigo\":\"78910" + std::to_string(10000000 + index) +
         "\",\"nome\":\"" + kNames[index % 5] + "\",\"preco_venda\":" + std::to_string(index % 97) +
         "." + std::to_string(10 + index % 90) +
         ",\"unidade\":\"UN\",\"estoque\":" + std::to_string(index % 1000) +
         ".125,\"ativo\":true,\"categoria\":\"MERCEARIA\",\"promocao\":null,"
         "\"atualizado_em\":\"2026-12-11T08:00:00\"}";
}

inline std::string Products(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += Product(i);
  }
  return text + "]";
}

inline std::string Envelope(int products) {
  return "{\"success\":true,\"data\":" + Products(products) + ",\"message\":\"\"}";
}

inline std::string Nested(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') + "1" +
         std::string(static_cast<std::size_t>(depth), ']');
}

// The largest reply the server client accepts (8 MiB), an envelope whose data is an
// array of the item repeated.
inline std::string LargestReply(std::string_view item) {
  constexpr std::size_t kCap = std::size_t{8} * 1024 * 1024;
  std::string body = R"({"success":true,"data":[)";
  body.reserve(kCap);
  body += item;
  while (body.size() + item.size() + 3 <= kCap) {
    body += ',';
    body += item;
  }
  return body + "]}";
}

inline constexpr int kDocuments = 5;

inline std::string MakeDocument(int which) {
  switch (which) {
    case 0:
      return Envelope(1);
    case 1:
      return Products(10000);
    case 2:
      return Nested(varnok::json::kMaxNestingDepth);
    case 3:
      return LargestReply("1");
    default:
      return LargestReply("[]");
  }
}

inline const char* DocumentLabel(int which) {
  static const char* const kLabels[] = {"one-product envelope", "10,000 products", "nested",
                                        "largest reply of ones", "largest reply of arrays"};
  return kLabels[which];
}

}  // namespace varnok::bench
