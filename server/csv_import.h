// Reading a store's product list from CSV: a header line naming the columns codigo,
// nome, preco_venda and id, then one product a line. Fields may be quoted, with commas,
// line breaks and doubled quotes inside; the text is UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <istream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "store_database.h"

namespace varnok::store {

// A line that could not become a product; the others are imported all the same.
struct CsvProblem {
  std::size_t line = 0;  // where the record starts, counted from 1
  std::string message;
};

struct CsvImport {
  std::vector<Product> products;
  std::vector<CsvProblem> problems;
};

// A file that cannot be imported at all: unreadable, or without the expected header.
class CsvError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A line (a record, with the line breaks inside its quoted fields) longer than this is
// reported and skipped; a store's product line is under a hundred bytes.
inline constexpr std::size_t kMaxLineBytes = 4096;
// A name longer than this is refused: the kiosk shows it on one line of its screen.
inline constexpr std::size_t kMaxNameCharacters = 200;

struct CsvTotals {
  std::size_t products = 0;
  std::size_t problems = 0;
};

// Reads the CSV a block at a time: onProducts gets the good products in batches of at
// most batchSize, onProblem each bad line as it is found, so that a file of any size
// costs a batch of memory. Codes shorter than 13 digits are stored zero-padded from
// the left, as the kiosk asks for them (EAN-8 goods and scale items). Throws CsvError.
CsvTotals importProductCsv(std::istream& in, std::size_t batchSize,
                           const std::function<void(std::span<const Product>)>& onProducts,
                           const std::function<void(const CsvProblem&)>& onProblem);
CsvTotals importProductCsv(const std::filesystem::path& file, std::size_t batchSize,
                           const std::function<void(std::span<const Product>)>& onProducts,
                           const std::function<void(const CsvProblem&)>& onProblem);

// The whole of a small text at once.
CsvImport parseProductCsv(std::string_view text);

}  // namespace varnok::store
