/*
 * Builds the daily authorization token: the store, the last segment of the resource path, the date
 * and a fixed suffix are joined, hashed with MD5 over one byte per character, and written as
 * hexadecimal after "Basic". Md5Hex gives upper-case digits; authorizationHeader turns its letters
 * to lower case.
 */
#include <array>
#include <string>

#include "system.h"
#include "varnok/date_text.h"
#include "varnok/request.h"
#include "varnok/token_suffix.h"
#include "varnok/utf.h"

namespace varnok {
namespace {

// The token is hashed one byte per character: ASCII as itself, anything else as '?'.
// A surrogate pair is one character and so one '?'.
std::string tokenBytes(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      bytes.push_back(static_cast<char>(c));
      continue;
    }
    bytes.push_back('?');
    // The low half of a pair is skipped, so the pair gives a single '?'; a lone surrogate gives
    // its own '?'.
    if (json::IsSurrogatePairAt(text, i)) {
      ++i;
    }
  }
  return bytes;
}

char16_t hexDigit(unsigned value, char16_t firstLetter) {
  return value < 10 ? static_cast<char16_t>(u'0' + value)
                    : static_cast<char16_t>(firstLetter + (value - 10));
}

}  // namespace

std::u16string Md5Hex(std::u16string_view text) {
  const std::string bytes = tokenBytes(text);
  const std::array<unsigned char, 16> digest = system::md5(bytes);
  std::u16string hex;
  hex.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    hex.push_back(hexDigit(byte >> 4, u'A'));
    hex.push_back(hexDigit(byte & 0x0F, u'A'));
  }
  return hex;
}

std::u16string authorizationHeader(std::u16string_view store, std::u16string_view resource,
                                   const LocalDateTime& today) {
  // With no slash the whole resource is hashed; "app/buscaProduto" contributes "buscaProduto".
  const std::size_t lastSlash = resource.rfind(u'/');
  const std::u16string_view segment =
      lastSlash == std::u16string_view::npos ? resource : resource.substr(lastSlash + 1);

  std::u16string source(store);
  source += segment;
  appendTwoDigits(source, today.day);
  appendTwoDigits(source, today.month);
  // Only the year's last two digits go in: day 5, month 3, year 2024 give "050324".
  appendTwoDigits(source, today.year);
  source += kTokenSuffix;

  std::u16string header = u"Basic";
  for (char16_t c : Md5Hex(source)) {
    header.push_back(c >= u'A' && c <= u'F' ? static_cast<char16_t>(c - u'A' + u'a') : c);
  }
  return header;
}

}  // namespace varnok
