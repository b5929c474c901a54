// Readable names for the rows of a parameterised GoogleTest suite, built from what a row
// holds. GoogleTest takes ASCII letters, digits and underscores only: ASCII letters and
// digits stay, each run of other ASCII printable characters becomes one underscore, and
// anything else (a control, a character beyond ASCII) is written as its code, U00E3 for
// "ã". A long text is cut and followed by its length, so that rows that differ only past
// the cut keep names of their own.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "varnok/utf.h"

namespace varnok::test {

inline constexpr std::size_t kCaseNameLength = 40;

namespace detail {

inline bool isNameCharacter(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z');
}

// Appends one character of a text: itself, an underscore or its code.
inline void appendCharacter(std::string& name, char32_t c) {
  if (isNameCharacter(c)) {
    name.push_back(static_cast<char>(c));
  } else if (c >= U' ' && c < 0x7F) {
    if (name.empty() || name.back() != '_') name.push_back('_');
  } else {
    char code[16];
    std::snprintf(code, sizeof code, "U%04X", static_cast<unsigned>(c));
    name += code;
  }
}

inline std::string finish(std::string name, std::size_t length) {
  if (name.empty()) return "Empty";
  if (name.size() > kCaseNameLength) {
    name.resize(kCaseNameLength);
    if (name.back() == '_') name.pop_back();
    name += "_Of" + std::to_string(length);
  }
  return name;
}

}  // namespace detail

inline std::string caseName(std::u16string_view text) {
  std::string name;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (json::IsSurrogatePairAt(text, i)) {
      detail::appendCharacter(name, json::CodePointOfPair(text[i], text[i + 1]));
      ++i;
    } else {
      detail::appendCharacter(name, text[i]);
    }
  }
  return detail::finish(std::move(name), text.size());
}

// UTF-8 text, read as json::FromUtf8 reads it.
inline std::string caseName(std::string_view utf8) {
  return caseName(json::FromUtf8(utf8));
}

// A number as "21_9", "Minus12_5", "Minus0", "0_0005" (six significant digits).
inline std::string caseName(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", std::fabs(value));
  return (std::signbit(value) ? "Minus" : "") + caseName(std::string_view(buffer));
}

}  // namespace varnok::test
