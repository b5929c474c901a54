/*
 * Turns a product CSV into Products without holding the file in memory. ByteSource reads the
 * stream a block at a time with a small look-ahead. CsvReader consumes it one record at a time and
 * tracks line numbers and the length cap. The checks in toProduct (code padding, UTF-8, name
 * length, numbers) turn each record into a product or a message. importProductCsv must read the
 * header first, since columnPositions maps the column order that every later record is read by. It
 * then hands products to the caller in batches and problems one by one. The path overload and
 * parseProductCsv wrap it for files and small texts.
 */
#include "csv_import.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "varnok/utf.h"

namespace varnok::store {

namespace {

constexpr std::size_t kCodeLength = 13;
// The order here fixes the index into positions: at[0] is always codigo, whatever column the file
// puts it in.
constexpr std::array<std::string_view, 4> kColumns = {"codigo", "nome", "preco_venda", "id"};

// line is where the record starts; when error is set, fields hold only what was read before the
// failure.
struct CsvRecord {
  std::size_t line = 0;
  std::vector<std::string> fields;
  std::string error;
};

// The bytes of a file or a text, with two bytes of look-ahead, read in blocks so that a
// file of any size costs one block.
class ByteSource {
 public:
  explicit ByteSource(std::istream& in) : in_(in) {}

  bool atEnd() { return !fill(1); }
  // Whether count more bytes are there to read.
  bool has(std::size_t count) { return fill(count); }
  // The byte at offset ahead of the present one, or '\0' past the end.
  char peek(std::size_t ahead = 0) { return fill(ahead + 1) ? block_[pos_ + ahead] : '\0'; }
  // No bounds check: callers first confirm a byte through peek, has or atEnd.
  char take() { return block_[pos_++]; }

 private:
  // Drops the consumed bytes, keeps the unread tail and appends up to one block, so the buffer
  // stays near 64 KiB however large the file is.
  bool fill(std::size_t needed) {
    if (block_.size() - pos_ >= needed) return true;
    // After a short read, eof is set and nothing more can come, so the stream is not read again.
    if (in_.eof() || in_.bad()) return false;
    block_.erase(0, pos_);
    pos_ = 0;
    const std::size_t kept = block_.size();
    block_.resize(kept + kBlockBytes);
    in_.read(block_.data() + kept, static_cast<std::streamsize>(kBlockBytes));
    block_.resize(kept + static_cast<std::size_t>(in_.gcount()));
    // bad, unlike eof, means the read itself failed; this becomes a CsvError.
    if (in_.bad()) throw CsvError("cannot read the file");
    return block_.size() >= needed;
  }

  static constexpr std::size_t kBlockBytes = 64 * 1024;
  std::istream& in_;
  std::string block_;
  std::size_t pos_ = 0;
};

// Splits CSV text into records (RFC 4180 with either line ending). A malformed record
// keeps its error and the reader goes on at the next line. A record longer than
// kMaxLineBytes is cut off there and reported with its first bytes, so that one
// broken or hostile line costs no more memory than a good one.
class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : source_(in) {}

  bool atEnd() { return source_.atEnd(); }

  // Always consumes through the end of the line, even on error, so the next call starts on a fresh
  // record.
  CsvRecord next() {
    CsvRecord record{line_, {}, {}};
    recordBytes_ = 0;
    excerpt_.clear();
    for (;;) {
      std::string field;
      const bool ok =
          peek() == '"' ? quotedField(field, record.error) : plainField(field, record.error);
      if (!ok) {
        skipRestOfLine();
        // When the cap caused the failure, the message gives the whole line's length and its first
        // bytes.
        if (recordBytes_ > kMaxLineBytes) record.error = tooLong();
        return record;
      }
      record.fields.push_back(std::move(field));
      // A trailing comma yields one more, empty field, because plainField accepts the line end at
      // once.
      if (peek() == ',') {
        advance();
        continue;
      }
      endOfLine();
      return record;
    }
  }

 private:
  char peek() { return source_.peek(); }
  // Every consumed byte counts toward the cap, including quotes and line breaks inside quoted
  // fields.
  char advance() {
    const char c = source_.take();
    last_ = c;
    if (excerpt_.size() < kExcerptBytes) excerpt_ += c;
    ++recordBytes_;
    return c;
  }
  // Checked after each byte, so a field stops one byte past kMaxLineBytes.
  bool overLimit(std::string& error) {
    if (recordBytes_ <= kMaxLineBytes) return false;
    error = "line too long";
    return true;
  }
  std::string tooLong() const {
    std::string shown = excerpt_;
    // Cut before a partial UTF-8 character; blanks and control characters are shown as "?".
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) {
      shown.pop_back();
    }
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    // lineBytes_ is the length of the whole skipped line, not only the 40 bytes shown.
    return "line too long (" + std::to_string(lineBytes_) + " bytes, at most " +
           std::to_string(kMaxLineBytes) + "): " + shown + "...";
  }
  // A carriage return in the middle of a line is data; only LF, CRLF or a final CR ends a line.
  bool atLineEnd() {
    if (!source_.has(1)) return true;
    const char c = source_.peek();
    if (c == '\n') return true;
    // A carriage return ends a line before a line feed or at the end of the file.
    return c == '\r' && (!source_.has(2) || source_.peek(1) == '\n');
  }

  void endOfLine() {
    if (peek() == '\r') advance();
    if (!source_.atEnd() && peek() == '\n') {
      advance();
      ++line_;
    }
  }
  void skipRestOfLine() {
    while (!source_.atEnd() && peek() != '\n') advance();
    // The trailing CR is not counted, so a 5000-byte line gives 5000 whether it ends in LF or in
    // CRLF.
    lineBytes_ = recordBytes_ - (last_ == '\r' ? 1 : 0);
    endOfLine();
  }

  // An empty field, as between two commas, is valid.
  bool plainField(std::string& field, std::string& error) {
    while (!atLineEnd() && peek() != ',') {
      if (peek() == '"') {
        error = "quote inside an unquoted field";
        return false;
      }
      field += advance();
      if (overLimit(error)) return false;
    }
    return true;
  }

  bool quotedField(std::string& field, std::string& error) {
    advance();  // opening quote
    for (;;) {
      if (source_.atEnd()) {
        error = "quoted field is not closed";
        return false;
      }
      const char c = advance();
      if (overLimit(error)) return false;
      if (c == '"') {
        // A second quote makes a literal quote; anything else after a quote closes the field.
        if (source_.atEnd() || peek() != '"') break;
        advance();  // a doubled quote stands for one
      } else if (c == '\n') {
        // line_ moves on so that the next record's line is right, while record.line keeps where
        // this record started.
        ++line_;
      }
      field += c;
    }
    // For example, "a"b is refused, because only a comma or a line end may follow a closing quote.
    if (!atLineEnd() && peek() != ',') {
      error = "text after the closing quote of a field";
      return false;
    }
    return true;
  }

  static constexpr std::size_t kExcerptBytes = 40;
  ByteSource source_;
  std::size_t line_ = 1;
  std::size_t recordBytes_ = 0;
  std::size_t lineBytes_ = 0;
  char last_ = '\0';
  std::string excerpt_;
};

bool validUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    char32_t code = lead;
    if (lead >= 0x80) {
      // C0 and C1 could only start overlong forms, and F5 and above go past U+10FFFF, so these
      // leads are refused.
      if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
      else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
      else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
      else
        return false;
      if (i + length > text.size()) return false;
      // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
      code = lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return false;
        code = (code << 6) | (next & 0x3F);
      }
      // Overlong forms, surrogates and code points beyond U+10FFFF are not UTF-8.
      const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      // For example, E0 80 80 decodes to 0, below 0x800, and is refused as overlong.
      if (code < smallest[length] || json::IsSurrogate(code) || code > 0x10FFFF) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Counts lead bytes only, so it is right only for text that has already passed validUtf8.
std::size_t utf8Characters(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// For example, "456" becomes "0000000000456"; an empty field, signs, spaces and more than 13
// digits give nullopt.
std::optional<std::string> paddedCode(std::string_view field) {
  if (field.empty() || field.size() > kCodeLength) return std::nullopt;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(kCodeLength - field.size(), '0') + std::string(field);
}

template <typename Number>
std::optional<Number> wholeNumber(std::string_view field) {
  Number value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must parse: "21.9x" and " 21.9" are both refused.
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// Maps each expected column to its position in the header; throws CsvError.
std::array<std::size_t, 4> columnPositions(CsvRecord header) {
  if (!header.error.empty()) throw CsvError("line 1: " + header.error);
  // Stripped only from the first name, where a spreadsheet puts it.
  if (!header.fields.empty() && header.fields[0].starts_with("\xEF\xBB\xBF")) {
    header.fields[0].erase(0, 3);  // byte-order mark written by spreadsheet programs
  }
  std::array<std::size_t, 4> positions{};
  for (std::size_t c = 0; c < kColumns.size(); ++c) {
    std::size_t found = 0;
    for (std::size_t f = 0; f < header.fields.size(); ++f) {
      if (header.fields[f] == kColumns[c]) {
        positions[c] = f;
        ++found;
      }
    }
    // Each name must occur exactly once and no other column may exist, so
    // "codigo,nome,preco_venda,id,extra" is refused. An empty file reads as one empty field and
    // throws here too.
    if (found != 1 || header.fields.size() != kColumns.size()) {
      throw CsvError("line 1: the header must name the columns codigo,nome,preco_venda,id");
    }
  }
  return positions;
}

// The product of one record, or the reason why there is none.
std::string toProduct(const CsvRecord& record, const std::array<std::size_t, 4>& at,
                      Product& product) {
  if (!record.error.empty()) return record.error;
  if (record.fields.size() != kColumns.size()) {
    return "expected 4 fields, found " + std::to_string(record.fields.size());
  }
  const std::string& codigo = record.fields[at[0]];
  const std::string& nome = record.fields[at[1]];
  const std::string& preco = record.fields[at[2]];
  const std::string& id = record.fields[at[3]];

  const auto code = paddedCode(codigo);
  if (!code) return "codigo \"" + codigo + "\" is not 1 to 13 digits";
  // A name of only blanks is refused; any other name is kept as written, surrounding blanks
  // included.
  if (nome.find_first_not_of(" \t") == std::string::npos) return "nome is empty";
  if (!validUtf8(nome)) return "nome is not valid UTF-8";
  if (utf8Characters(nome) > kMaxNameCharacters) {
    return "nome is longer than " + std::to_string(kMaxNameCharacters) + " characters";
  }
  const auto price = wholeNumber<double>(preco);
  // from_chars accepts "inf" and "nan", hence the finiteness check; zero is allowed and negatives
  // are refused.
  if (!price || !std::isfinite(*price) || *price < 0) {
    return "preco_venda \"" + preco + "\" is not a price such as 21.9";
  }
  const auto number = wholeNumber<std::int64_t>(id);
  if (!number) return "id \"" + id + "\" is not an integer";
  product = Product{*code, nome, *price, *number};
  return {};
}

}  // namespace

CsvTotals importProductCsv(std::istream& in, std::size_t batchSize,
                           const std::function<void(std::span<const Product>)>& onProducts,
                           const std::function<void(const CsvProblem&)>& onProblem) {
  CsvReader reader(in);
  const auto positions = columnPositions(reader.next());
  CsvTotals totals;
  std::vector<Product> batch;
  batch.reserve(batchSize);
  while (!reader.atEnd()) {
    const CsvRecord record = reader.next();
    // A blank line reads as one empty field and is skipped without counting, while "," gives two
    // fields and is reported as a problem.
    const bool blankLine =
        record.error.empty() && record.fields.size() == 1 && record.fields[0].empty();
    if (blankLine) continue;
    Product product;
    if (std::string problem = toProduct(record, positions, product); !problem.empty()) {
      ++totals.problems;
      onProblem({record.line, std::move(problem)});
      continue;
    }
    batch.push_back(std::move(product));
    // With batchSize 0, this holds after every push, so each product is handed over alone.
    if (batch.size() >= batchSize) {
      totals.products += batch.size();
      // The span points into batch, which is cleared right after, so it is valid only during the
      // call.
      onProducts(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) {
    totals.products += batch.size();
    onProducts(batch);
  }
  return totals;
}

CsvTotals importProductCsv(const std::filesystem::path& file, std::size_t batchSize,
                           const std::function<void(std::span<const Product>)>& onProducts,
                           const std::function<void(const CsvProblem&)>& onProblem) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw CsvError("cannot open " + file.string());
  try {
    return importProductCsv(in, batchSize, onProducts, onProblem);
  } catch (const CsvError& error) {
    // A read failure is reported with the file's name; header errors pass through unchanged.
    if (in.bad()) throw CsvError("cannot read " + file.string());
    throw;
  }
}

CsvImport parseProductCsv(std::string_view text) {
  // The text is copied into the stream; the batch size only bounds the copy made along the way.
  std::istringstream in{std::string(text)};
  CsvImport result;
  importProductCsv(
      in, 1000,
      [&](std::span<const Product> products) {
        result.products.insert(result.products.end(), products.begin(), products.end());
      },
      [&](const CsvProblem& problem) { result.problems.push_back(problem); });
  return result;
}

}  // namespace varnok::store
