// UTF-8 <-> UTF-16 at the edges of the program. Ill-formed input never fails: it
// becomes U+FFFD, one for each maximal ill-formed subpart (the Unicode recommendation,
// so that a broken byte never swallows the characters after it).
#include "varnok/utf.h"

#include <cstdint>
#include <cstring>

#include "internal.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace varnok::json {
namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// The range the second byte of a sequence must fall in, which excludes overlong forms,
// surrogates and values above U+10FFFF; later bytes are always 80 to BF.
struct LeadInfo {
  int length;  // 0 for a byte that cannot start a sequence
  std::uint8_t low;
  std::uint8_t high;
};

LeadInfo InfoOf(std::uint8_t lead) noexcept {
  if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

char16_t* AppendCodePoint(char16_t* out, std::uint32_t cp) {
  if (cp < 0x10000) {
    *out++ = static_cast<char16_t>(cp);
  } else {
    // Four bytes give two code units, so the output never outgrows the input.
    cp -= 0x10000;
    *out++ = static_cast<char16_t>(0xD800 + (cp >> 10));
    *out++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  }
  return out;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::u16string FromUtf8(std::string_view utf8) {
  // Never more code units than bytes. The units are made in a small buffer that stays
  // in the cache and appended from it, so that the text is written once (sizing it first
  // would fill it with zeros, a second write of every unit).
  std::u16string out;
  out.reserve(utf8.size());
  constexpr std::size_t kBufferUnits = 512;
  char16_t buffer[kBufferUnits];
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    char16_t* o = buffer;
    // Room for sixteen ASCII units or one sequence at every step.
    char16_t* const last = buffer + kBufferUnits - 16;
    while (i < n && o <= last) {
      // ASCII sixteen bytes at a time where the processor has SSE2, then eight.
#if defined(__SSE2__) || defined(_M_X64)
      while (i + 16 <= n && o <= last) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        if (_mm_movemask_epi8(chunk) != 0) break;
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(chunk, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(chunk, zero));
        o += 16;
        i += 16;
      }
#endif
      while (i + 8 <= n && o <= last) {
        std::uint64_t word;
        std::memcpy(&word, bytes + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) break;
        for (int k = 0; k < 8; ++k) o[k] = bytes[i + k];
        o += 8;
        i += 8;
      }
      if (i >= n || o > last) break;
      const std::uint8_t lead = bytes[i];
      if (lead < 0x80) {
        *o++ = lead;
        ++i;
        continue;
      }
      i += detail::DecodeUtf8Sequence(bytes, n, i, o);
    }
    out.append(buffer, static_cast<std::size_t>(o - buffer));
  }
  return out;
}

namespace detail {

std::size_t DecodeUtf8Sequence(const std::uint8_t* bytes, std::size_t n, std::size_t i,
                               char16_t*& out) noexcept {
  const std::uint8_t lead = bytes[i];
  const LeadInfo info = InfoOf(lead);
  if (info.length == 0) {
    *out++ = kReplacement;
    return 1;
  }
  std::uint32_t cp = lead & (0xFF >> (info.length + 1));
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(info.length); ++k) {
    if (i + k >= n) break;
    const std::uint8_t b = bytes[i + k];
    const std::uint8_t low = k == 1 ? info.low : 0x80;
    const std::uint8_t high = k == 1 ? info.high : 0xBF;
    if (b < low || b > high) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (k == static_cast<std::size_t>(info.length)) {
    out = AppendCodePoint(out, cp);
  } else {
    // The bytes read so far form one maximal subpart; the byte that broke the sequence
    // is read again as the start of the next one.
    *out++ = kReplacement;
  }
  return k;
}

}  // namespace detail

std::string ToUtf8(std::u16string_view utf16) {
  // Texts the writer makes are pure ASCII: they are narrowed sixteen units at a time
  // until the first other character, through a small buffer that stays in the cache, so
  // that the result is written once; only the rest takes the general path.
  const std::size_t n = utf16.size();
  std::string out;
  out.reserve(n);
  std::size_t ascii = 0;
  constexpr std::size_t kBufferBytes = 512;
  char narrow[kBufferBytes];
  bool other = false;
  while (ascii < n && !other) {
    std::size_t count = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
    while (ascii + 16 <= n && count + 16 <= kBufferBytes) {
      const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf16.data() + ascii));
      const __m128i high =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(utf16.data() + ascii + 8));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(low, high), nonAscii),
                                            _mm_setzero_si128())) != 0xFFFF) {
        break;
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(narrow + count), _mm_packus_epi16(low, high));
      ascii += 16;
      count += 16;
    }
#endif
    while (ascii < n && count < kBufferBytes && utf16[ascii] < 0x80) {
      narrow[count++] = static_cast<char>(utf16[ascii++]);
    }
    out.append(narrow, count);
    other = ascii < n && utf16[ascii] >= 0x80;
  }
  if (ascii == n) return out;
  out.reserve(ascii + 3 * (n - ascii));
  std::size_t i = ascii;
  while (i < n) {
    // Runs of ASCII go through a small buffer in one append each.
    if (utf16[i] < 0x80) {
      char buffer[256];
      std::size_t count = 0;
      while (i < n && utf16[i] < 0x80 && count < sizeof buffer) {
        buffer[count++] = static_cast<char>(utf16[i++]);
      }
      out.append(buffer, count);
      continue;
    }
    const char16_t c = utf16[i];
    if (IsSurrogatePairAt(utf16, i)) {
      AppendUtf8(out, CodePointOfPair(c, utf16[i + 1]));
      i += 2;
    } else if (IsSurrogate(c)) {
      AppendUtf8(out, kReplacement);
      ++i;
    } else {
      AppendUtf8(out, c);
      ++i;
    }
  }
  return out;
}

}  // namespace varnok::json
