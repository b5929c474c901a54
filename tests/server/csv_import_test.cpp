/*
 * Checks parseProductCsv, which turns a product CSV into products plus per-line problems and
 * throws CsvError when the header is wrong. productsOf and problemsOf flatten the result to
 * strings, so each parameterized case lists what it expects in two vectors. Line numbers count
 * physical lines from 1 with the header included, so a quoted field that spans lines moves every
 * later number.
 */
#include "csv_import.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"

namespace {

using varnok::store::CsvError;
using varnok::store::CsvImport;
using varnok::store::parseProductCsv;

// The products as "codigo|nome|preco_venda|id" and the problems as "line: message".
std::vector<std::string> productsOf(const CsvImport& imported) {
  std::vector<std::string> out;
  for (const auto& p : imported.products) {
    // %g keeps at most six significant digits and drops trailing zeros, so 21.9 prints as 21.9 and
    // a whole price prints as 1.
    char price[32];
    std::snprintf(price, sizeof price, "%g", p.precoVenda);
    // codigo is shown as stored, so the expected rows show the thirteen-digit padding that the
    // import applied.
    out.push_back(p.codigo + "|" + p.nome + "|" + price + "|" + std::to_string(p.id));
  }
  return out;
}

std::vector<std::string> problemsOf(const CsvImport& imported) {
  std::vector<std::string> out;
  for (const auto& problem : imported.problems) {
    out.push_back(std::to_string(problem.line) + ": " + problem.message);
  }
  return out;
}

struct CsvCase {
  const char* text;
  std::vector<std::string> products;
  std::vector<std::string> problems;
};

// Shows the CSV text when a case fails, and keeps the test names free of addresses.
void PrintTo(const CsvCase& c, std::ostream* os) {
  *os << testing::PrintToString(std::string(c.text));
}

class ProductCsv : public testing::TestWithParam<CsvCase> {};

TEST_P(ProductCsv, ReadsProductsAndReportsBadLines) {
  const CsvCase& c = GetParam();
  SCOPED_TRACE(c.text);
  const CsvImport imported = parseProductCsv(c.text);
  EXPECT_EQ(productsOf(imported), c.products);
  EXPECT_EQ(problemsOf(imported), c.problems);
}

#define HEADER "codigo,nome,preco_venda,id\n"

const CsvCase kCsvCases[] = {
    {HEADER "7891234567895,Arroz 5kg,21.9,1\n", {"7891234567895|Arroz 5kg|21.9|1"}, {}},
    // Short codes are padded as the kiosk asks for them; the last line may lack its end.
    {HEADER "96385074,Bala,0.25,2\n456,Queijo kg,39.9,3",
     {"0000096385074|Bala|0.25|2", "0000000000456|Queijo kg|39.9|3"},
     {}},
    {HEADER "1,\"Biscoito Recheado, Chocolate\",3.5,4\n",
     {"0000000000001|Biscoito Recheado, Chocolate|3.5|4"},
     {}},
    {HEADER "1,\"Doce \"\"Mineiro\"\"\",10.9,5\n", {"0000000000001|Doce \"Mineiro\"|10.9|5"}, {}},
    {HEADER "1,Pão de Queijo kg,29.9,6\r\n2,Maçã,9.9,7\r\n",
     {"0000000000001|Pão de Queijo kg|29.9|6", "0000000000002|Maçã|9.9|7"},
     {}},
    // A line break inside quotes belongs to the field: later line numbers count it.
    {HEADER "1,\"Duas\nlinhas\",1,8\n2,Bom,x,9\n",
     {"0000000000001|Duas\nlinhas|1|8"},
     {"4: preco_venda \"x\" is not a price such as 21.9"}},
    {HEADER "\n1,A,1,1\n\n", {"0000000000001|A|1|1"}, {}},
    {"\xEF\xBB\xBFid,preco_venda,nome,codigo\n7,2.5,Sal,123\n", {"0000000000123|Sal|2.5|7"}, {}},
    {HEADER "1,A,1\n", {}, {"2: expected 4 fields, found 3"}},
    {HEADER "1,A,1,1,extra\n", {}, {"2: expected 4 fields, found 5"}},
    {HEADER "12345678901234,A,1,1\n", {}, {"2: codigo \"12345678901234\" is not 1 to 13 digits"}},
    {HEADER "12A4,A,1,1\n", {}, {"2: codigo \"12A4\" is not 1 to 13 digits"}},
    {HEADER ",A,1,1\n", {}, {"2: codigo \"\" is not 1 to 13 digits"}},
    {HEADER "1, ,1,1\n", {}, {"2: nome is empty"}},
    {HEADER "1,Caf\xE9,1,1\n", {}, {"2: nome is not valid UTF-8"}},
    {HEADER "1,A,\"21,9\",1\n", {}, {"2: preco_venda \"21,9\" is not a price such as 21.9"}},
    {HEADER "1,A,-1,1\n", {}, {"2: preco_venda \"-1\" is not a price such as 21.9"}},
    {HEADER "1,A,inf,1\n", {}, {"2: preco_venda \"inf\" is not a price such as 21.9"}},
    {HEADER "1,A,1,1.5\n", {}, {"2: id \"1.5\" is not an integer"}},
    {HEADER "1,A,1,99999999999999999999\n",
     {},
     {"2: id \"99999999999999999999\" is not an integer"}},
    {HEADER "1,A\"B,1,1\n2,C,1,2\n",
     {"0000000000002|C|1|2"},
     {"2: quote inside an unquoted field"}},
    {HEADER "1,\"A\"B,1,1\n2,C,1,2\n",
     {"0000000000002|C|1|2"},
     {"2: text after the closing quote of a field"}},
    {HEADER "1,A,1,1\n2,\"open,1,2\n3,C,1,3\n",
     {"0000000000001|A|1|1"},
     {"3: quoted field is not closed"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProductCsv, testing::ValuesIn(kCsvCases),
                         [](const testing::TestParamInfo<CsvCase>& row) {
                           // What the row expects says what it is about: its first problem, else
                           // its first product.
                           const CsvCase& c = row.param;
                           // Test names must be unique within the suite, so no two rows may share
                           // a first problem, or a first product when they have no problem.
                           if (!c.problems.empty())
                             return varnok::test::caseName(c.problems.front());
                           if (!c.products.empty())
                             return varnok::test::caseName(c.products.front());
                           return std::string("NothingRead");
                         });

// A line over 4096 bytes costs no more than its first bytes: it is reported with an
// excerpt and skipped, and the lines after it are read as usual.
TEST(ProductCsvLimits, SkipsLongLinesAndRefusesLongNames) {
  // The line is 10,000,001 code digits plus ",Arroz,1,2", which is the 10,000,011 bytes reported;
  // the \r\n is not counted.
  const std::string longCode = "7" + std::string(10'000'000, '8');
  // 199 a's and one ã make 200 characters but 201 bytes. The name limit counts characters, so this
  // name passes and the one with an extra b fails.
  const std::string name200 = std::string(199, 'a') + "ã";
  // The physical lines are: header 1, "1,A" 2, the long code 3, the quoted Longa field 4 and 5,
  // the 200-character name 6, the longer name 7, and "5,C" 8 with no final line end.
  const std::string text = std::string(HEADER) + "1,A,1,1\n" + longCode + ",Arroz,1,2\r\n" +
                           "2,\"Longa\n" + std::string(5000, 'x') + "\",1,3\n" + "3," + name200 +
                           ",1,4\n" + "4," + name200 + "b,1,5\n" + "5,C,1,6";
  const CsvImport imported = parseProductCsv(text);
  EXPECT_EQ(productsOf(imported),
            (std::vector<std::string>{"0000000000001|A|1|1", "0000000000003|" + name200 + "|1|4",
                                      "0000000000005|C|1|6"}));
  // Each excerpt is the record's first 40 bytes followed by "...", with the line break shown as ?.
  // The Longa record is 8 + 1 + 5000 + 5 = 5014 bytes.
  EXPECT_EQ(
      problemsOf(imported),
      (std::vector<std::string>{
          "3: line too long (10000011 bytes, at most 4096): 7" + std::string(39, '8') + "...",
          // Cut at the end of the physical line where the limit was passed.
          "4: line too long (5014 bytes, at most 4096): 2,\"Longa?" + std::string(31, 'x') + "...",
          "7: nome is longer than 200 characters"}));
}

TEST(ProductCsvHeader, MissingOrWrongHeaderRefusesTheFile) {
  // A fault in the header throws CsvError instead of adding a problem. The faults here are empty
  // text, a data row in its place, a missing, extra or repeated column, and an unclosed quote.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "line 1: the header must name the columns codigo,nome,preco_venda,id"},
      {"7891234567895,Arroz,21.9,1\n",
       "line 1: the header must name the columns codigo,nome,preco_venda,id"},
      {"codigo,nome,preco_venda\n",
       "line 1: the header must name the columns codigo,nome,preco_venda,id"},
      {"codigo,nome,preco_venda,id,extra\n",
       "line 1: the header must name the columns codigo,nome,preco_venda,id"},
      {"codigo,codigo,preco_venda,id\n",
       "line 1: the header must name the columns codigo,nome,preco_venda,id"},
      {"\"codigo,nome,preco_venda,id\n", "line 1: quoted field is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parseProductCsv(c.text);
      // Reaching this line means nothing was thrown, which fails the case.
      ADD_FAILURE() << "no error";
    } catch (const CsvError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
