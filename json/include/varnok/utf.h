// UTF-8 <-> UTF-16 conversion for the edges of the program (HTTP bodies, files,
// standard streams). In memory all text is UTF-16.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::json {

// UTF-16 surrogates. A high one followed by a low one is one character outside the
// Basic Multilingual Plane; either one alone is no character. Code points (char32_t)
// and 16-bit units of any type may be asked about alike.
constexpr bool IsHighSurrogate(char32_t c) noexcept {
  return c >= 0xD800 && c <= 0xDBFF;
}
constexpr bool IsLowSurrogate(char32_t c) noexcept {
  return c >= 0xDC00 && c <= 0xDFFF;
}
constexpr bool IsSurrogate(char32_t c) noexcept {
  return c >= 0xD800 && c <= 0xDFFF;
}
// Whether text[i] and text[i + 1] are a surrogate pair.
constexpr bool IsSurrogatePairAt(std::u16string_view text, std::size_t i) noexcept {
  return i + 1 < text.size() && IsHighSurrogate(text[i]) && IsLowSurrogate(text[i + 1]);
}
// The code point of a surrogate pair.
constexpr char32_t CodePointOfPair(char16_t high, char16_t low) noexcept {
  return 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) +
         (static_cast<char32_t>(low) - 0xDC00);
}

// Bytes that are not valid UTF-8 become U+FFFD, one for each maximal ill-formed run
// as Unicode recommends.
std::u16string FromUtf8(std::string_view utf8);
// A lone surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view utf16);

}  // namespace varnok::json
