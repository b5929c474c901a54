/*
 * Writes Prometheus's text exposition. escapeLabelValue first runs a value through sanitized,
 * which walks it one UTF-8 sequence at a time with sequenceLength, then escapes backslash, double
 * quote and line feed. Exposition appends HELP and TYPE headers and sample lines to one string,
 * with labels through appendLabels and numbers through formatValue. Histogram keeps per-bucket
 * counts and only makes them cumulative when written, adding an "le" label per bucket.
 * renderSessionMetrics builds one counter family from these pieces, and writeSessionMetrics hands
 * its text to a TextfileWriter.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "varnok/monitoring.h"

namespace varnok::monitoring {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence at the front of text (Unicode's table
// 3-7: no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when there is
// none; *prefix is then the length of the valid start of a sequence cut short, which is
// replaced as one character.
std::size_t sequenceLength(std::string_view text, std::size_t* prefix) noexcept {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  *prefix = 1;
  // An ASCII byte stands alone, and prefix stays 1, so a bad lead byte is replaced by itself.
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte's range narrows: E0 needs A0 or more (no overlong form) and ED at most
    // 9F (no surrogate), so ED A0 80 returns 0 with prefix 1.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end of text returns 0 with prefix at its valid bytes: E2 82 at the
    // end gives prefix 2, replaced by one U+FFFD.
    if (i >= text.size()) return 0;
    const unsigned char next = byte(i);
    const bool inRange = i == 1 ? next >= low && next <= high : isContinuation(next);
    if (!inRange) return 0;
    *prefix = i + 1;
  }
  return length;
}

// Well-formed UTF-8 without control characters other than the line feed (which the
// escape writes as "\n"), at most kLabelValueLimit bytes, cut between characters.
std::string sanitized(std::string_view value) {
  std::string out;
  out.reserve(std::min(value.size(), kLabelValueLimit));
  while (!value.empty()) {
    std::size_t prefix = 0;
    const std::size_t length = sequenceLength(value, &prefix);
    std::string_view piece;
    // prefix is at least 1 here, so the loop always moves forward.
    if (length == 0) {
      piece = kReplacementCharacter;
      value.remove_prefix(prefix);
    } else {
      piece = value.substr(0, length);
      value.remove_prefix(length);
      const unsigned char c = static_cast<unsigned char>(piece[0]);
      // Only single-byte sequences are tested, so the blank replaces one byte.
      if (length == 1 && ((c < 0x20 && c != '\n') || c == 0x7F)) piece = " ";
    }
    // Stops before the first piece that would pass the limit rather than cutting it: 255 bytes
    // followed by a 2-byte character end at 255 bytes.
    if (out.size() + piece.size() > kLabelValueLimit) break;
    out += piece;
  }
  return out;
}

void appendLabels(std::string& text, const Label* begin, const Label* end) {
  // With no labels no braces are written, only "name value".
  if (begin == end) return;
  text += '{';
  for (const Label* label = begin; label != end; ++label) {
    if (label != begin) text += ',';
    text += label->name;
    text += "=\"";
    text += escapeLabelValue(label->value);
    text += '"';
  }
  text += '}';
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  const std::string clean = sanitized(value);
  std::string out;
  out.reserve(clean.size() + 8);
  // Escaping runs after the cut, so the result can reach twice kLabelValueLimit when every byte is
  // a backslash or quote.
  for (const char c : clean) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // to_chars with no format writes the shortest text that reads back to the same double, without
  // the locale; 32 bytes hold any such text.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  // A help text is ours, but the format escapes "\" and the line feed there too.
  for (const char c : help) {
    if (c == '\\') {
      text_ += "\\\\";
    } else if (c == '\n') {
      text_ += "\\n";
    } else {
      text_ += c;
    }
  }
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  text_ += name;
  appendLabels(text_, labels.begin(), labels.end());
  text_ += ' ';
  text_ += formatValue(value);
  text_ += '\n';
}

void Exposition::sample(std::string_view name, const std::vector<Label>& labels, double value) {
  text_ += name;
  appendLabels(text_, labels.data(), labels.data() + labels.size());
  text_ += ' ';
  text_ += formatValue(value);
  text_ += '\n';
}

Histogram::Histogram(std::vector<double> upperBounds)
    : bounds_(std::move(upperBounds)), counts_(bounds_.size() + 1, 0) {
  // is_sorted accepts equal neighbours, so adjacent_find rejects duplicates: {0.1, 0.1} throws.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    throw std::invalid_argument("histogram bounds must increase");
  }
}

void Histogram::observe(double value) noexcept {
  // A bucket counts the values at or below its bound ("le").
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  ++counts_[static_cast<std::size_t>(bucket)];
  sum_ += value;
  ++count_;
}

void Histogram::write(Exposition& out, std::string_view name,
                      const std::vector<Label>& labels) const {
  const std::string bucketName = std::string(name) + "_bucket";
  std::vector<Label> withBound = labels;
  withBound.push_back({"le", ""});
  std::uint64_t cumulative = 0;
  // Runs bounds_.size() + 1 times; the last pass writes le="+Inf" with a cumulative count equal to
  // count_.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    const std::string bound = i < bounds_.size() ? formatValue(bounds_[i]) : "+Inf";
    // The label's string_view points at bound, which lives to the end of this pass; sample copies
    // it into the text before then.
    withBound.back().value = bound;
    out.sample(bucketName, withBound, static_cast<double>(cumulative));
  }
  out.sample(std::string(name) + "_sum", labels, sum_);
  out.sample(std::string(name) + "_count", labels, static_cast<double>(count_));
}

std::string renderSessionMetrics(const SessionMetrics& metrics) {
  Exposition out;
  out.family("varnok_session_kiosk_restarts_total",
             "Kiosks the session started again after one crashed.", "counter");
  out.sample("varnok_session_kiosk_restarts_total",
             {{"store", metrics.store}, {"kiosk", metrics.kiosk}},
             static_cast<double>(metrics.kioskRestarts));
  return out.text();
}

bool writeSessionMetrics(TextfileWriter& writer, const SessionMetrics& metrics) {
  return writer.write(renderSessionMetrics(metrics));
}

}  // namespace varnok::monitoring
