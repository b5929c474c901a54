/*
 * Tests how the kiosk and monitoring settings are read from an INI file, along with the integer
 * parser, the default metrics folder and the settings path. Each parameterised case writes its
 * bytes into a fresh temporary folder, calls readKioskSettings on that file and compares the whole
 * KioskSettings with the expected value. The cases cover section and key matching, quoting,
 * integer forms, encodings (UTF-8, Windows-1252, UTF-16 with a byte-order mark) and the 64 KiB
 * read limit. Helpers build files padded so that the limit falls at a chosen byte or UTF-16 unit.
 */
#include "varnok/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "temporary_folder.h"
#include "varnok/platform.h"

namespace varnok {

// Lives in varnok so that gtest finds it by argument-dependent lookup, and prints every field when
// an EXPECT_EQ on KioskSettings fails.
void PrintTo(const KioskSettings& s, std::ostream* os) {
  *os << "{Tipo " << testing::PrintToString(s.Tipo) << ", Tamanho " << s.Tamanho << ", Host "
      << testing::PrintToString(s.Host) << ", Banco " << testing::PrintToString(s.Banco)
      << ", Porta " << s.Porta << ", Usuario " << s.Usuario << "}";
}

namespace {

using varnok::test::TemporaryFolder;

// ASSERT_TRUE here returns only from this helper, not from the calling test. The parent folders
// are created first so that cases can write below folders that do not exist yet.
void writeFile(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// One parameterised case. name becomes the test's name through the lambda at the end of
// INSTANTIATE_TEST_SUITE_P, so it must be a valid gtest name.
struct FileCase {
  const char* name;
  std::string content;
  KioskSettings expected;
};

// Prints only the name, so a failure does not dump content, which reaches about 10 MB in the
// largest case.
void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadKioskSettings : public testing::TestWithParam<FileCase> {
 protected:
  // The fixture is built anew for each parameter, so each case gets its own folder and file.
  TemporaryFolder folder_;
};

TEST_P(ReadKioskSettings, GivesTheFileValuesOrTheDefaults) {
  const std::filesystem::path file = folder_.path() / "config-check.ini";
  writeFile(file, GetParam().content);
  EXPECT_EQ(readKioskSettings(file), GetParam().expected);
}

// Uses CRLF line ends and a blank line between the sections, as a Windows editor saves them.
const std::string kFullFile =
    "[CODIGO]\r\nTipo=P\r\nTamanho=6\r\n\r\n[CONEXAO]\r\nHost=192.168.0.20\r\n"
    "Banco=12345678000199\r\nPorta=8080\r\nUsuario=7\r\n";

// head, then comment lines up to byte `at`, then tail: a file whose 64 KiB end falls
// where the test wants it.
std::string filePaddedTo(const std::string& head, std::size_t at, const std::string& tail) {
  std::string text = head;
  while (text.size() + 64 < at) text += ";" + std::string(62, '-') + "\n";
  // The last comment line is at - text.size() bytes long, so the text ends exactly at byte at,
  // which must be at least two bytes past head. Example: head "[CONEXAO]\n" (10 bytes) padded to
  // 65528, then tail "Porta=81" (8 bytes), gives exactly 65536 bytes.
  text += ";" + std::string(at - text.size() - 2, '-') + "\n";
  return text + tail;
}

// The number of bytes the cases below assume readKioskSettings reads from the start of a file.
constexpr std::size_t kReadLimit = 64 * 1024;

// The text as Notepad saves it as "Unicode" (little endian) or "Unicode big endian":
// a byte-order mark, then two bytes per UTF-16 unit.
std::string utf16File(std::u16string_view text, bool littleEndian = true) {
  // The two byte-order marks. The reader is expected to choose the byte order from them.
  std::string bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t unit : text) {
    // Each UTF-16 unit is split into its bytes. For example U+20AC gives low 0xAC and high 0x20,
    // written AC 20 little endian or 20 AC big endian. A character above U+FFFF is already two
    // surrogate units in the u16string.
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    bytes += littleEndian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

// Comment lines up to `at` UTF-16 units, then the tail: a UTF-16 file whose 64 KiB end
// falls where the test wants it.
std::u16string textPaddedTo(std::u16string head, std::size_t at, std::u16string_view tail) {
  while (head.size() + 64 < at) head += u";" + std::u16string(62, u'-') + u"\n";
  // Same padding as filePaddedTo, counted in units. With the 2-byte mark, unit at starts at byte
  // 2*at+2. Example: at = 32764 puts the tail at byte 65530, so only "Por" of "Porta=8080" falls
  // inside 64 KiB.
  head += u";" + std::u16string(at - head.size() - 2, u'-') + u"\n";
  return head + std::u16string(tail);
}

// An empty {} expects the value-initialised KioskSettings for every field, so a case like PortaAbc
// shows that an unparsable value leaves the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadKioskSettings,
    testing::Values(
        FileCase{"FullFileWithCrLf",
                 kFullFile,
                 {.Tipo = u"P",
                  .Tamanho = 6,
                  .Host = u"192.168.0.20",
                  .Banco = u"12345678000199",
                  .Porta = 8080,
                  .Usuario = 7}},
        FileCase{"EmptyFile", "", {}}, FileCase{"PortaAbc", "[CONEXAO]\nPorta=abc\n", {}},
        FileCase{"PortaEmpty", "[CONEXAO]\nPorta=\n", {}},
        FileCase{"PortaHex0x", "[CONEXAO]\nPorta=0x2329\n", {.Porta = 9001}},
        FileCase{"PortaNegative", "[CONEXAO]\nPorta=-5\n", {.Porta = -5}},
        FileCase{"PortaOutOfRange", "[CONEXAO]\nPorta=2147483648\nUsuario=-2147483649\n", {}},
        FileCase{"IntegerLimits",
                 "[CONEXAO]\nPorta=2147483647\nUsuario=-2147483648\n",
                 {.Porta = std::numeric_limits<std::int32_t>::max(),
                  .Usuario = std::numeric_limits<std::int32_t>::min()}},
        FileCase{"IntegerForms",
                 "[CODIGO]\nTamanho=$FF\n[CONEXAO]\nPorta=\" +12\"\nUsuario=x1A\n",
                 {.Tamanho = 255, .Porta = 12, .Usuario = 26}},
        // Trailing blanks inside quotes are part of the text, and no integer has them.
        FileCase{"QuotedIntegerWithTrailingBlank", "[CONEXAO]\nPorta='12 '\n", {}},
        FileCase{"EmptyHostStaysEmpty", "[CONEXAO]\nHost=\n", {.Host = u""}},
        FileCase{"EmptyQuotedBanco", "[CONEXAO]\nBanco=\"\"\n", {.Banco = u""}},
        FileCase{"LowerCaseSectionAndKeys",
                 "[conexao]\nhost=srv\nPORTA=81\n",
                 {.Host = u"srv", .Porta = 81}},
        FileCase{"MixedCaseSection", "[Codigo]\ntipo=P\n", {.Tipo = u"P"}},
        FileCase{"DoubleQuotes", "[CONEXAO]\nHost=\"10.0.0.5\"\n", {.Host = u"10.0.0.5"}},
        FileCase{
            "SingleQuotesKeepInnerBlanks", "[CONEXAO]\nBanco=' loja 1 '\n", {.Banco = u" loja 1 "}},
        FileCase{"OnlyOnePairOfQuotesGoes", "[CONEXAO]\nHost=\"'srv'\"\n", {.Host = u"'srv'"}},
        FileCase{"UnmatchedQuotesStay",
                 "[CONEXAO]\nHost=\"srv'\nBanco=\"abc\n",
                 {.Host = u"\"srv'", .Banco = u"\"abc"}},
        FileCase{"BlanksAroundKeyAndValue",
                 "  [ CONEXAO ]  \n \t Host \t=  srv a  \r\n",
                 {.Host = u"srv a"}},
        FileCase{"TextAfterTheFirstEquals", "[CONEXAO]\nBanco=a=b\n", {.Banco = u"a=b"}},
        FileCase{"KeyCaseTipoValueKept", "[CODIGO]\nTipo=t\n", {.Tipo = u"t"}},
        FileCase{"CommentsAndLinesWithoutEquals",
                 "; Host=a\n[CONEXAO]\n# Host=b\n;Porta=1\nHost\nPorta 81\n",
                 {}},
        FileCase{"KeysBeforeAnySectionAreIgnored", "Host=x\n[CONEXAO]\nPorta=81\n", {.Porta = 81}},
        FileCase{"OtherSectionsAndKeysAreIgnored",
                 "[OUTRA]\nHost=x\n[CODIGO]\nHost=y\nExtra=1\n[CONEXAO]\nTimeout=5\n",
                 {}},
        FileCase{"FirstOccurrenceWins",
                 "[CONEXAO]\nPorta=81\nPorta=82\n[CONEXAO]\nPorta=83\n",
                 {.Porta = 81}},
        FileCase{"UnclosedSectionLineIsIgnored", "[CONEXAO]\n[CODIGO\nPorta=81\n", {.Porta = 81}},
        FileCase{"Utf8ByteOrderMark",
                 "\xEF\xBB\xBF[CONEXAO]\nBanco=S\xC3\xA3o Jo\xC3\xA3o\n",
                 {.Banco = u"São João"}},
        FileCase{"Windows1252Fallback",
                 "[CONEXAO]\r\nBanco=S\xE3o Jo\xE3o \x80\r\n",
                 {.Banco = u"São João €"}},
        // Surrogates written in UTF-8 are not valid UTF-8: the bytes are Windows-1252.
        FileCase{
            "EncodedSurrogateIsNotUtf8", "[CONEXAO]\nBanco=\xED\xA0\x80\n", {.Banco = u"í\u00A0€"}},
        FileCase{"LastLineWithoutLineEnd", "[CONEXAO]\nPorta=81", {.Porta = 81}},
        // Notepad's "Unicode" reads as the same file in UTF-8 would.
        FileCase{"Utf16LittleEndianAsNotepadSavesIt",
                 utf16File(u"[CODIGO]\r\nTipo=P\r\nTamanho=6\r\n\r\n[CONEXAO]\r\n"
                           u"Host=192.168.0.20\r\nBanco=S\u00E3o Jo\u00E3o \u20AC\r\n"
                           u"Porta=8080\r\nUsuario=7\r\n"),
                 {.Tipo = u"P",
                  .Tamanho = 6,
                  .Host = u"192.168.0.20",
                  .Banco = u"São João €",
                  .Porta = 8080,
                  .Usuario = 7}},
        FileCase{"Utf16BigEndian",
                 utf16File(u"[CONEXAO]\r\nBanco=S\u00E3o \U0001F600\r\n", false),
                 {.Banco = u"São \U0001F600"}},
        // A line cut at 64 KiB is found by whole UTF-16 units: U+0A0A holds two bytes of
        // a line feed's value without ending a line.
        FileCase{"Utf16CutLineWithLineFeedBytesIsDropped",
                 utf16File(textPaddedTo(u"[CONEXAO]\nPorta=81\n", kReadLimit / 2 - 10,
                                        u"Host=\u0A0A\u0A0A\u0A0A\u0A0A\u0A0A\u0A0A\n")),
                 {.Porta = 81}},
        FileCase{"Utf16OddLastByteIsDropped",
                 utf16File(u"[CONEXAO]\r\nPorta=81") + "\x32",
                 {.Porta = 81}},
        FileCase{"Utf16OnlyTheFirst64KiBAreRead",
                 utf16File(textPaddedTo(u"[CONEXAO]\nBanco=S\u00E3o\n", kReadLimit / 2 - 4,
                                        u"Porta=8080\nUsuario=7\n")),
                 {.Banco = u"São"}},
        // Only the first 64 KiB are read, and a line cut there is dropped whole: no
        // "Porta=80" from "Porta=8080", and no half "ã" that would make the file look
        // like Windows-1252.
        FileCase{"OnlyTheFirst64KiBAreRead",
                 filePaddedTo("[CONEXAO]\nBanco=S\xC3\xA3o\n", kReadLimit - 4,
                              "Porta=8080\nHost=n\xC3\xA3o\nUsuario=7\n"),
                 {.Banco = u"São"}},
        FileCase{"ALineCutInsideACharacter",
                 filePaddedTo("[CONEXAO]\nBanco=S\xC3\xA3o\n", kReadLimit - 6, "Host=\xC3\xA3\n"),
                 {.Banco = u"São"}},
        FileCase{"AFileOfExactly64KiBIsReadWhole",
                 filePaddedTo("[CONEXAO]\n", kReadLimit - 8, "Porta=81"),
                 {.Porta = 81}},
        FileCase{"A10MegabyteFileGivesTheValuesOfItsStart",
                 filePaddedTo("[CONEXAO]\nPorta=81\n", 10'500'000, "Usuario=7\n"),
                 {.Porta = 81}}),
    [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

// is_empty proves that reading does not create the missing "ini" folder.
TEST(ReadKioskSettingsFile, MissingFileGivesTheDefaultsAndCreatesNothing) {
  const TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "ini" / "config-check.ini";
  EXPECT_EQ(readKioskSettings(file), (KioskSettings{u"T", 4, u"localhost", u"quorvel", 9000, 1}));
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The path exists but is a directory, so it cannot be read as a file.
TEST(ReadKioskSettingsFile, FolderInPlaceOfTheFileGivesTheDefaults) {
  const TemporaryFolder folder;
  EXPECT_EQ(readKioskSettings(folder.path()), KioskSettings{});
}

// The section MONITORAMENTO: empty store and kiosk names fall back to the store's CNPJ
// and the host name; an empty folder turns publishing off.
TEST(ReadMonitoringSettings, GivesTheFileValuesOrTheDefaults) {
  // One file is overwritten three times. Each EXPECT_EQ carries a tag naming its stage.
  TemporaryFolder folder;
  const std::filesystem::path file = folder.path() / "config-check.ini";
  MonitoringSettings defaults;
  defaults.Pasta = defaultMetricsFolder();
  defaults.Loja = u"quorvel";
  defaults.Quiosque = u"pc-07";
  EXPECT_EQ(readMonitoringSettings(file, u"pc-07"), defaults) << "no file";

  writeFile(file,
            "[CONEXAO]\r\nBanco=12345678000199\r\n[MONITORAMENTO]\r\nLoja=\r\n"
            "Quiosque=\r\n");
  // Loja left empty takes the CONEXAO Banco value, and Quiosque left empty takes the host name
  // passed in, "pc-07".
  MonitoringSettings fallback = defaults;
  fallback.Loja = u"12345678000199";
  EXPECT_EQ(readMonitoringSettings(file, u"pc-07"), fallback) << "empty names";

  // The lower-case section name is matched. Only the outer quotes of Loja are removed, leaving the
  // inner pair in the expected value.
  writeFile(file,
            "[monitoramento]\r\nPasta=\r\nLoja=\"Loja \"Centro\"\"\r\nQuiosque=Caixa 2\r\n"
            "Abertura=07:30\r\nFechamento=23:00\r\nSemLeituraMinutos=45\r\n");
  MonitoringSettings given;
  given.Pasta = u"";
  given.Loja = u"Loja \"Centro\"";
  given.Quiosque = u"Caixa 2";
  given.Abertura = u"07:30";
  given.Fechamento = u"23:00";
  given.SemLeituraMinutos = 45;
  EXPECT_EQ(readMonitoringSettings(file, u"pc-07"), given) << "every key, publishing off";
}

// The path in the #else branch is the one expected on every platform other than Windows.
TEST(DefaultMetricsFolder, IsTheNodeExportersTextfileFolderOnDebianAndNoneOnWindows) {
#ifdef _WIN32
  EXPECT_EQ(defaultMetricsFolder(), u"");
#else
  EXPECT_EQ(defaultMetricsFolder(), u"/var/lib/prometheus/node-exporter");
#endif
}

TEST(SettingsFilePath, IsIniConfigCheckBesideTheExecutable) {
  const TemporaryFolder folder;
  // The override makes settingsFilePath resolve beside the temporary folder. It is cleared with {}
  // before the expectations run, so later tests see the real executable folder.
  setExecutableDirOverride(folder.path());
  const std::filesystem::path path = settingsFilePath();
  // The file is written after the path is computed, then read through that path, checking that
  // both name the same file.
  writeFile(folder.path() / "ini" / "config-check.ini", "[CONEXAO]\nPorta=81\n");
  const KioskSettings settings = readKioskSettings(path);
  setExecutableDirOverride({});
  EXPECT_EQ(path, folder.path() / "ini" / "config-check.ini");
  EXPECT_EQ(settings.Porta, 81);
}

// Accepts decimal, 0x, $ and x forms with leading blanks. A sign is allowed before $ and x but not
// before 0x ("-0x10" fails). Trailing blanks and fullwidth digits are rejected. The range is
// checked on the signed result, so "-$80000000" gives INT32_MIN while "$80000000" fails.
TEST(ReadSettingsInteger, AcceptsTheIntegerFormsWithinThirtyTwoBits) {
  struct Case {
    std::u16string text;
    std::optional<std::int32_t> expected;
  };
  const Case cases[] = {
      {u"0", 0},
      {u"9000", 9000},
      {u"-5", -5},
      {u"+12", 12},
      {u"   +12", 12},
      {u"\t7", 7},
      {u"007", 7},
      {u"0x2329", 9001},
      {u"0X2329", 9001},
      {u"0xff", 255},
      {u"0x7FFFFFFF", 2147483647},
      {u"$FF", 255},
      {u"$ff", 255},
      {u"-$10", -16},
      {u"x1A", 26},
      {u"X1a", 26},
      {u" -x10", -16},
      {u"2147483647", 2147483647},
      {u"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {u"-$80000000", std::numeric_limits<std::int32_t>::min()},
      {u"00000000000000000000012", 12},
      // Not integers, or outside the range.
      {u"", {}},
      {u" ", {}},
      {u"abc", {}},
      {u"12 ", {}},
      {u"1.5", {}},
      {u"1e3", {}},
      {u"+", {}},
      {u"-", {}},
      {u"$", {}},
      {u"x", {}},
      {u"0x", {}},
      {u"0x-5", {}},
      {u"0x 5", {}},
      {u"0xG", {}},
      {u"-0x10", {}},
      {u"+-1", {}},
      {u"2147483648", {}},
      {u"-2147483649", {}},
      {u"4294967296", {}},
      {u"99999999999999999999999", {}},
      {u"0x80000000", {}},
      {u"$FFFFFFFF", {}},
      {u"$80000000", {}},
      {u"１２", {}},
  };
  // The text is printed with each failure, because several cases share the same expected value.
  for (const Case& c : cases) {
    EXPECT_EQ(readSettingsInteger(c.text), c.expected) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace varnok
