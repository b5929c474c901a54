// Reading text into trees: kinds, each leniency on both sides, every parse error, what
// a failure leaves behind, and the nesting limit.
#include <functional>
#include <string>
#include <vector>

#include "reference_reader.h"
#include "test_util.h"

namespace varnok::json {
namespace {

using testing::ErrorOf;
using testing::RegionalSeparator;
using testing::U16;
using testing::U8;

// What a root of the given class makes of input: the kinds and content of the tree
// (reference::Describe), or "error: " and the message.
template <typename Root>
std::string Result(const std::string& input) {
  // A fresh root for each call, so no case sees what an earlier one left. Only JsonError is
  // caught; any other exception leaves this function and fails the test.
  Root root;
  try {
    root.Parse(U16(input));
  } catch (const JsonError& error) {
    // The "error: " prefix keeps a failure apart from a tree description in the expected strings
    // of the cases.
    return std::string("error: ") + error.what();
  }
  // On success the whole tree is described, kinds included; a value root given "7" yields
  // "jvInteger=7", while an array root given "\t[ ]\n" yields just "[]".
  return reference::Describe(root);
}

// Pairs are built from a null first argument and an empty name instead of by default; otherwise
// this matches the general version, and a read pair is described as name:kind=content, such as
// nome:jvArray=[jvInteger=1].
template <>
std::string Result<TJsonPair>(const std::string& input) {
  TJsonPair pair(nullptr, u"");
  try {
    pair.Parse(U16(input));
  } catch (const JsonError& error) {
    return std::string("error: ") + error.what();
  }
  return reference::Describe(pair);
}

// One expectation: the input as UTF-8, turned to UTF-16 by Result, and the exact string Result
// must give back.
struct Case {
  const char* input;
  const char* result;
};

// Every input is read by a TJsonValue root; a mismatch is reported with the input that caused it.
void ExpectValueResults(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Result<TJsonValue>(c.input), c.result) << c.input;
}

// Integers stay jvInteger across the whole signed 64-bit range: 9223372036854775807 and
// -9223372036854775808 do, while 9223372036854775808, one past the top, falls to jvNumber.
TEST(ParseValue, ReadsEveryKind) {
  ExpectValueResults({
      {"[]", "jvArray=[]"},
      {"{}", "jvObject={}"},
      {"null", "jvNull=null"},
      {"true", "jvBoolean=true"},
      {"false", "jvBoolean=false"},
      {"7", "jvInteger=7"},
      {"-7", "jvInteger=-7"},
      {"12.5", "jvNumber=12.5"},
      {"1e3", "jvNumber=1000"},
      {"1E-2", "jvNumber=0.01"},
      {"9223372036854775807", "jvInteger=9223372036854775807"},
      {"9223372036854775808", "jvNumber=9.2233720368547758e+18"},
      {"-9223372036854775808", "jvInteger=-9223372036854775808"},
      {"\"texto\"", "jvString=\"texto\""},
      {"\"\"", "jvString=\"\""},
      {"[1,\"a\",null,[true],{\"k\":2.5}]",
       "jvArray=[jvInteger=1,jvString=\"a\",jvNull=null,jvArray=[jvBoolean=true],"
       "jvObject={k:jvNumber=2.5}]"},
      {"{\"a\":{\"b\":[]}}", "jvObject={a:jvObject={b:jvArray=[]}}"},
  });
}

// The message names the root's class and an empty member name, then the text trimmed of blanks, so
// "   " leaves nothing after the colon. A no-break space and a byte-order mark are not blanks
// here, and "1,5" fails because the point is the separator.
TEST(ParseValue, FailsOnTextsThatFitNoKind) {
  ExpectValueResults({
      {"", "error: <TJsonValue>\"\" parse error: "},
      {"   ", "error: <TJsonValue>\"\" parse error: "},
      {"nul", "error: <TJsonValue>\"\" parse error: nul"},
      {"truex", "error: <TJsonValue>\"\" parse error: truex"},
      {"\"", "error: <TJsonValue>\"\" parse error: \""},
      {"\"abc", "error: <TJsonValue>\"\" parse error: \"abc"},
      {"[1", "error: <TJsonValue>\"\" parse error: [1"},
      {"1e", "error: <TJsonValue>\"\" parse error: 1e"},
      {"1.2.3", "error: <TJsonValue>\"\" parse error: 1.2.3"},
      {"Infinity", "error: <TJsonValue>\"\" parse error: Infinity"},
      {"NaN", "error: <TJsonValue>\"\" parse error: NaN"},
      {"1e400", "error: <TJsonValue>\"\" parse error: 1e400"},
      {"1e1025", "error: <TJsonValue>\"\" parse error: 1e1025"},
      {"1,5", "error: <TJsonValue>\"\" parse error: 1,5"},
      {"\xC2\xA0"
       "1",
       "error: <TJsonValue>\"\" parse error: \xC2\xA0"
       "1"},
      {"\xEF\xBB\xBF"
       "1",
       "error: <TJsonValue>\"\" parse error: \xEF\xBB\xBF"
       "1"},
  });
}

// Each leniency of the reader, with what it accepts and where it stops.
TEST(Leniency, TrailingCommaBeforeTheClosingBracket) {
  // A single comma right before the closer is dropped, blanks after it included; any other empty
  // item fails. An empty member of an object is reported by TJsonPair, not by the value.
  ExpectValueResults({
      {"[1,2,]", "jvArray=[jvInteger=1,jvInteger=2]"},
      {"[1,2, \n]", "jvArray=[jvInteger=1,jvInteger=2]"},
      {"{\"a\":1,}", "jvObject={a:jvInteger=1}"},
      {"[1,2,,]", "error: <TJsonValue>\"\" parse error: "},
      {"[1,,2]", "error: <TJsonValue>\"\" parse error: "},
      {"[,1]", "error: <TJsonValue>\"\" parse error: "},
      {"[,]", "error: <TJsonValue>\"\" parse error: "},
      {"{\"a\":1,,\"b\":2}", "error: <TJsonPair>\"\" parse error: "},
      {"{,}", "error: <TJsonPair>\"\" parse error: "},
  });
}

// Literals match in any letter case, and a trailing blank is trimmed before matching; a prefix
// such as "nul" or a longer word such as "truex" fails.
TEST(Leniency, LiteralsInAnyLetterCase) {
  ExpectValueResults({
      {"NULL", "jvNull=null"},
      {"Null", "jvNull=null"},
      {"TRUE", "jvBoolean=true"},
      {"False", "jvBoolean=false"},
      {"fALSE", "jvBoolean=false"},
      {"nulL ", "jvNull=null"},
      {"nul", "error: <TJsonValue>\"\" parse error: nul"},
      {"truex", "error: <TJsonValue>\"\" parse error: truex"},
      {"t", "error: <TJsonValue>\"\" parse error: t"},
  });
}

// Integers take a plus sign, leading zeros and a hexadecimal prefix of 0x, x or $, so -0x1F reads
// -31. In [1,000] the comma splits items and "000" reads 0; a prefix with no digits or a
// hexadecimal fraction fails.
TEST(Leniency, IntegerSignsLeadingZerosAndHexadecimal) {
  ExpectValueResults({
      {"+7", "jvInteger=7"},
      {"007", "jvInteger=7"},
      {"-0x1F", "jvInteger=-31"},
      {"$10", "jvInteger=16"},
      {"x10", "jvInteger=16"},
      {"0X10", "jvInteger=16"},
      {"[1,000]", "jvArray=[jvInteger=1,jvInteger=0]"},
      {"++7", "error: <TJsonValue>\"\" parse error: ++7"},
      {"0x", "error: <TJsonValue>\"\" parse error: 0x"},
      {"$G", "error: <TJsonValue>\"\" parse error: $G"},
      {"0x1.5", "error: <TJsonValue>\"\" parse error: 0x1.5"},
  });
}

// Digits on one side of the point are enough: ".5" reads 0.5 and "-5.e-1" reads -0.5. A point with
// no digits on either side fails, even before an exponent.
TEST(Leniency, NumbersWithDigitsOnOneSideOfThePoint) {
  ExpectValueResults({
      {".5", "jvNumber=0.5"},
      {"5.", "jvNumber=5"},
      {"+.5e1", "jvNumber=5"},
      {"-5.e-1", "jvNumber=-0.5"},
      {".", "error: <TJsonValue>\"\" parse error: ."},
      {".e1", "error: <TJsonValue>\"\" parse error: .e1"},
      {"5.5.", "error: <TJsonValue>\"\" parse error: 5.5."},
  });
}

TEST(Leniency, RegionalDecimalSeparatorAsPoint) {
  {
    // With the comma as separator, a lone "1,5" is one number, but inside an array or object the
    // comma still cuts items first: "[1,5]" is two integers and {"a":2,5} leaves "5" to be read as
    // a member, which fails.
    RegionalSeparator comma(u',');
    ExpectValueResults({
        {"1,5", "jvNumber=1.5"},
        {"1.5", "jvNumber=1.5"},
        {"{\"a\":2,5}", "error: <TJsonPair>\"\" parse error: 5"},
        {"[1,5]", "jvArray=[jvInteger=1,jvInteger=5]"},
        {"1,5,1", "error: <TJsonValue>\"\" parse error: 1,5,1"},
    });
  }
  // Outside the scope the comma no longer stands for the point, so "1,5" fails again.
  ExpectValueResults({{"1,5", "error: <TJsonValue>\"\" parse error: 1,5"}});
}

// A text whose first and last characters are quotes is one string, quotes inside included: "a"b"
// reads as a"b, and two quoted runs with a blank between read as one string.
TEST(Leniency, StringsWhoseFirstAndLastCharactersAreQuotes) {
  ExpectValueResults({
      {"\"a\tb\nc\"", "jvString=\"a\\tb\\nc\""},
      {"\"a\"b\"", "jvString=\"a\\\"b\""},
      {"\"\"\"", "jvString=\"\\\"\""},
      {"[\"a\"b\"]", "jvArray=[jvString=\"a\\\"b\"]"},
      {"[\"a\" \"b\"]", "jvArray=[jvString=\"a\\\" \\\"b\"]"},
      {"\"a\" x", "error: <TJsonValue>\"\" parse error: \"a\" x"},
  });
}

TEST(Leniency, EscapesOfAnyCharacterAndShortUnicodeAtTheEnd) {
  ExpectValueResults({
      {"\"a\\u00e9b\"", "jvString=\"a\\u00e9b\""},
      {"\"\\uD83D\\uDE00\"", "jvString=\"\\ud83d\\ude00\""},
      {"\"\\q\"", "jvString=\"q\""},
      {"\"\\u41\"", "jvString=\"A\""},
      {"\"\\\"", "jvString=\"\""},
      {"\"\\\"\\/\\\\\\b\\f\\n\\r\\t\"", "jvString=\"\\\"\\/\\\\\\b\\f\\n\\r\\t\""},
      {"\"\\uDE00x\"", "jvString=\"\\ude00x\""},
      {"\"\\u0041BC\"", "jvString=\"ABC\""},
      {"\"\\u12G4\"", "error: Invalid unicode \\u12G4"},
      {"\"\\u\"", "error: Invalid unicode \\u"},
      {"\"\\uG\"", "error: Invalid unicode \\uG"},
      {"\"\\u 41\"", "error: Invalid unicode \\u 41"},
      {"{\"a\\uZ\":1}", "error: Invalid unicode \\uZ"},
  });
}

TEST(Leniency, ControlCharactersCountAsWhitespace) {
  ExpectValueResults({
      {"\x01[\x02"
       "1\x03,\x1f"
       "2\x04]\x05",
       "jvArray=[jvInteger=1,jvInteger=2]"},
      {"{\t\"a\"\r:\n1\x0b}", "jvObject={a:jvInteger=1}"},
      {"\"\x01\"", "jvString=\"\\u0001\""},
      {"\x7f"
       "1",
       "error: <TJsonValue>\"\" parse error: \x7f"
       "1"},
  });
}

TEST(Leniency, MemberNamesAreNotCompared) {
  // The reader keeps all three members as they came, duplicate and case-variant names alike.
  TJsonObject object;
  object.Parse(u"{\"a\":1,\"A\":2,\"a\":3}");
  EXPECT_EQ(object.Count(), 3);
  // Lookup gives the first match, the 1.
  EXPECT_EQ(object.Values(u"a").AsInteger(), 1);
  // Deleting "A" removes the first member, named "a", leaving "A":2 and "a":3, so this lookup
  // ignores letter case.
  object.Delete(u"A");
  EXPECT_EQ(U8(object.Stringify()), "{\"A\":2,\"a\":3}");
}

TEST(Leniency, ColonsOfAMember) {
  // A member is cut at colons outside quotes and brackets. Exactly a name and a value are needed,
  // an empty last part aside; the name must be in double quotes.
  ExpectValueResults({
      {"{\"a:b\":\"c:d\"}", "jvObject={a:b:jvString=\"c:d\"}"},
      {"{\"a\":{\"b\":1}}", "jvObject={a:jvObject={b:jvInteger=1}}"},
      // An empty part after the last colon is dropped like an empty last item.
      {"{\"a\":1:}", "jvObject={a:jvInteger=1}"},
      {"{\"a\"::1}", "error: <TJsonPair>\"\" parse error: \"a\"::1"},
      {"{\"a\":1:2}", "error: <TJsonPair>\"\" parse error: \"a\":1:2"},
      {"{\"a\"}", "error: <TJsonPair>\"\" parse error: \"a\""},
      {"{\"a\":}", "error: <TJsonPair>\"\" parse error: \"a\":"},
      {"{:1}", "error: <TJsonPair>\"\" parse error: "},
      {"{a:1}", "error: <TJsonPair>\"\" parse error: a"},
      {"{'a':1}", "error: <TJsonPair>\"\" parse error: 'a'"},
      {"{\"a\" x:1}", "error: <TJsonPair>\"\" parse error: \"a\" x"},
  });
}

TEST(Cutting, QuotesAndBracketsHideDelimitersUntilTheirOwnCloser) {
  // Quotes hide commas and closers until their own closing quote, and a backslash escapes the next
  // character there; after "\\" the quote closes. Inside brackets a backslash does nothing.
  ExpectValueResults({
      {"[\"a,b\",\"c\"]", "jvArray=[jvString=\"a,b\",jvString=\"c\"]"},
      {"[\"a\\\",b\"]", "jvArray=[jvString=\"a\\\",b\"]"},
      {"[\"a\\\\\",\"b\"]", "jvArray=[jvString=\"a\\\\\",jvString=\"b\"]"},
      {"[[1,2],[3]]", "jvArray=[jvArray=[jvInteger=1,jvInteger=2],jvArray=[jvInteger=3]]"},
      {"[\"]\",1]", "jvArray=[jvString=\"]\",jvInteger=1]"},
      // Inside brackets a backslash means nothing, nor does the other bracket's closer.
      // ... so the quote in [\"] opens a quoted run that takes the rest of the text.
      {"[[\\\"],1]", "error: <TJsonValue>\"\" parse error: [\\\"],1"},
      {"[{],1}]", "error: <TJsonPair>\"\" parse error: ]"},
      {"[[}],1]", "error: <TJsonValue>\"\" parse error: }"},
      // An opener never closed takes the rest of the text into its item.
      {"[\"abc]", "error: <TJsonValue>\"\" parse error: \"abc"},
      {"[[1,2]", "error: <TJsonValue>\"\" parse error: [1,2"},
      {"[1,{\"a\":[2,3}]", "error: <TJsonValue>\"a\" parse error: [2,3"},
      {"[[1]]]", "error: <TJsonValue>\"\" parse error: 1]"},
  });
}

TEST(ParseObject, FailsOnTextsThatAreNoObject) {
  // The text, trimmed, must be a brace pair; anything after it fails with the trimmed text in the
  // message. Blanks around and inside an empty pair are accepted.
  const Case cases[] = {
      {"", "error: <TJsonObject>\"\" parse error: "},
      {"[1]", "error: <TJsonObject>\"\" parse error: [1]"},
      {" {\"a\":1} x ", "error: <TJsonObject>\"\" parse error: {\"a\":1} x"},
      {"\"{}\"", "error: <TJsonObject>\"\" parse error: \"{}\""},
      {"{", "error: <TJsonObject>\"\" parse error: {"},
      {" { } ", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Result<TJsonObject>(c.input), c.result) << c.input;
}

TEST(ParseArray, FailsOnTextsThatAreNoArray) {
  // An array root is described by its bracketed items alone, with no kind before them.
  const Case cases[] = {
      {"", "error: <TJsonArray>\"\" parse error: "},
      {"{}", "error: <TJsonArray>\"\" parse error: {}"},
      {"]", "error: <TJsonArray>\"\" parse error: ]"},
      {"\t[ ]\n", "[]"},
      {"[\"a\",{\"b\":[null]}]", "[jvString=\"a\",jvObject={b:jvArray=[jvNull=null]}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Result<TJsonArray>(c.input), c.result) << c.input;
}

TEST(ParsePair, ReadsOneMember) {
  // One member is read on its own; a name with no value fails with the whole text.
  const Case cases[] = {
      {" \"nome\" : [1] ", "nome:jvArray=[jvInteger=1]"},
      {"\"\\u00e9\":null", "\\u00e9:jvNull=null"},
      {"\"a\":", "error: <TJsonPair>\"\" parse error: \"a\":"},
      {"", "error: <TJsonPair>\"\" parse error: "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Result<TJsonPair>(c.input), c.result) << c.input;
  }
}

TEST(ParseErrors, NameTheNearestEnclosingMember) {
  // A failure names the nearest member around it: "data" for a bad item of its array,
  // "preco_venda" for its own value. A bad member of an object names the member holding that
  // object, "" at the top, and unicode errors name none.
  ExpectValueResults({
      {"{\"data\":[1,x]}", "error: <TJsonValue>\"data\" parse error: x"},
      {"{\"data\":[{\"preco_venda\":abc}]}", "error: <TJsonValue>\"preco_venda\" parse error: abc"},
      {"{\"data\":[{\"preco_venda\":[1,]x]}]}",
       "error: <TJsonValue>\"preco_venda\" parse error: ]x"},
      {"{\"a\":{\"b\" 1}}", "error: <TJsonPair>\"a\" parse error: \"b\" 1"},
      {"{\"a\":{x}}", "error: <TJsonPair>\"a\" parse error: x"},
      {"{\"a\":[{\"b\":1},{]}", "error: <TJsonValue>\"a\" parse error: {"},
      {"{\"a\": 1, b}", "error: <TJsonPair>\"\" parse error: b"},
      {"{\"m\":\"\\uXYZW\"}", "error: Invalid unicode \\uXYZW"},
  });
}

// After a failure nothing is rolled back: what was read stays, and so does the child
// that failed, in the state the failure left it.
TEST(StateAfterFailure, EarlierItemsStayAndTheFailingChildIsLeftAsItStopped) {
  // An input, the message it raises, and the tree described after the failure.
  struct StateCase {
    const char* input;
    const char* error;
    const char* tree;
  };
  // The failing child stays as it stopped: a bad value as jvNone, a string whose escape failed as
  // an empty string, a bad member with an empty name and a jvNone value. Items after the failure
  // are never added, and nothing before it is removed.
  const StateCase cases[] = {
      {"[1,\"a\",x,2]", "<TJsonValue>\"\" parse error: x",
       "jvArray=[jvInteger=1,jvString=\"a\",jvNone=null]"},
      {"[1,\"\\uZZZZ\",2]", "Invalid unicode \\uZZZZ", "jvArray=[jvInteger=1,jvString=\"\"]"},
      {"[1,[2,[3,x]],4]", "<TJsonValue>\"\" parse error: x",
       "jvArray=[jvInteger=1,jvArray=[jvInteger=2,jvArray=[jvInteger=3,jvNone=null]]]"},
      {"{\"a\":1,\"b\":{\"c\":2,\"d\"},\"e\":3}", "<TJsonPair>\"b\" parse error: \"d\"",
       "jvObject={a:jvInteger=1,b:jvObject={c:jvInteger=2,:jvNone=null}}"},
      {"{\"a\":1,\"b\":[2,{x}]}", "<TJsonPair>\"b\" parse error: x",
       "jvObject={a:jvInteger=1,b:jvArray=[jvInteger=2,jvObject={:jvNone=null}]}"},
      {"{\"a\":1,\"\\u0G\":2}", "Invalid unicode \\u0G", "jvObject={a:jvInteger=1,:jvNone=null}"},
  };
  // A fresh value for each case, so the tree shows only what this input left.
  for (const StateCase& c : cases) {
    TJsonValue value;
    EXPECT_EQ(ErrorOf([&] { value.Parse(U16(c.input)); }), c.error) << c.input;
    EXPECT_EQ(reference::Describe(value), c.tree) << c.input;
  }
}

TEST(StateAfterFailure, ARootLosesItsOldContentFirst) {
  // Each root is emptied before its new text is checked, so a refused text leaves it empty rather
  // than as it was.
  TJsonArray array;
  array.Parse(u"[1,2]");
  EXPECT_EQ(ErrorOf([&] { array.Parse(u"{}"); }), "<TJsonArray>\"\" parse error: {}");
  EXPECT_EQ(array.Count(), 0);
  TJsonObject object;
  object.Parse(u"{\"a\":1}");
  EXPECT_EQ(ErrorOf([&] { object.Parse(u"x"); }), "<TJsonObject>\"\" parse error: x");
  EXPECT_EQ(object.Count(), 0);
  TJsonValue value;
  value.Parse(u"[1]");
  EXPECT_EQ(ErrorOf([&] { value.Parse(u"?"); }), "<TJsonValue>\"\" parse error: ?");
  EXPECT_TRUE(value.IsEmpty());
}

TEST(StateAfterFailure, APairThatCannotBeCutKeepsItsNameAndValue) {
  // The pair starts with a name and the value 1, which the first three cases must leave as they
  // are.
  TJsonPair pair(nullptr, u"antigo");
  pair.Value().SetAsInteger(1);
  const Case cases[] = {
      {"\"a\":1:2", "<TJsonPair>\"\" parse error: \"a\":1:2"},
      {"a:1", "<TJsonPair>\"\" parse error: a"},
      {"\"\\uQ\":1", "Invalid unicode \\uQ"},
  };
  // The same pair goes through every case, so each check also shows that the earlier failures left
  // it unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { pair.Parse(U16(c.input)); }), c.result) << c.input;
    EXPECT_EQ(U8(pair.Stringify()), "\"antigo\":1") << c.input;
  }
  // A value that fails is the pair's own value: the new name stays, the value empties.
  EXPECT_EQ(ErrorOf([&] { pair.Parse(u"\"novo\":x"); }), "<TJsonValue>\"novo\" parse error: x");
  // The name was set before the value was read, so it survives the value's failure.
  EXPECT_EQ(pair.Name(), u"novo");
  EXPECT_TRUE(pair.Value().IsEmpty());
}

TEST(Parse, ReplacesTheContentOnEveryCall) {
  // The second Parse drops the first member and links the new children to this object and the new
  // array to its value.
  TJsonObject object;
  object.Parse(u"{\"a\":1}");
  object.Parse(u"{\"b\":[2]}");
  EXPECT_EQ(U8(object.Stringify()), "{\"b\":[2]}");
  EXPECT_EQ(object.Items(0).Owner(), &object);
  EXPECT_EQ(object.Values(u"b").AsArray().Owner(), &object.Values(u"b"));
}

// ---- Nesting limit ---------------------------------------------------------------------

std::string Nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  // Builds depth copies of open, then inner, then as many copies of close; Nested(2, "[", "1",
  // "]") gives "[[1]]".
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(NestingLimit, TheDeepestAcceptedTreeIsReadCopiedWrittenAndDestroyed) {
  // kMaxNestingDepth arrays around one integer, the deepest accepted tree.
  const std::string arrays = Nested(kMaxNestingDepth, "[", "1", "]");
  auto value = std::make_unique<TJsonValue>();
  value->Parse(U16(arrays));
  EXPECT_EQ(U8(value->Stringify()), arrays);
  TJsonValue copy;
  // The source is freed before the copy is written, so the copy's text cannot come from the
  // source's storage.
  copy.Assign(value.get());
  value.reset();
  EXPECT_EQ(U8(copy.Stringify()), arrays);

  // kMaxNestingDepth - 1 objects around one empty array make exactly kMaxNestingDepth containers,
  // still accepted.
  const std::string objects = Nested(kMaxNestingDepth - 1, "{\"a\":", "[]", "}");
  TJsonObject root;
  EXPECT_EQ(ErrorOf([&] { root.Parse(U16(objects)); }), "(no error)");
  EXPECT_EQ(U8(root.Stringify()), objects);
}

TEST(NestingLimit, OneLevelMoreFailsAtTheArrayThatIsTooDeep) {
  // One more empty array than the limit allows; the innermost "[]" is the one refused, and the
  // message shows it.
  const std::string tooDeep = Nested(kMaxNestingDepth + 1, "[", "", "]");
  TJsonArray root;
  EXPECT_EQ(ErrorOf([&] { root.Parse(U16(tooDeep)); }), "<TJsonArray>\"\" parse error: []");
  // Every level above the refused one was read, and the refused array stays behind as
  // an empty item of the deepest accepted one.
  EXPECT_EQ(U8(root.Stringify()), tooDeep);
  // Walks down through kMaxNestingDepth - 1 levels, each of which must hold exactly one item.
  TJsonArray* level = &root;
  for (int depth = 1; depth < kMaxNestingDepth; ++depth) {
    ASSERT_EQ(level->Count(), 1) << "depth " << depth;
    level = &level->Items(0).AsArray();
  }
  // The deepest accepted array holds the refused one, left empty.
  ASSERT_EQ(level->Count(), 1);
  EXPECT_EQ(level->Items(0).AsArray().Count(), 0);

  // kMaxNestingDepth objects and an empty one inside exceed the limit by one, and the object
  // refused reports the member "k" that holds it.
  const std::string objects = Nested(kMaxNestingDepth, "{\"k\":", "{}", "}");
  TJsonValue value;
  EXPECT_EQ(ErrorOf([&] { value.Parse(U16(objects)); }), "<TJsonObject>\"k\" parse error: {}");
}

TEST(NestingLimit, AHundredThousandLevelsFailWithoutExhaustingTheStack) {
  // The message carries the part of the text at the refused level: the 100000 - kMaxNestingDepth
  // innermost brackets.
  const std::string deep = Nested(100000, "[", "", "]");
  TJsonValue value;
  const std::string error = ErrorOf([&] { value.Parse(U16(deep)); });
  EXPECT_EQ(error,
            "<TJsonArray>\"\" parse error: " + Nested(100000 - kMaxNestingDepth, "[", "", "]"));
  // Brackets never closed are no array at all, so the value root fails with the whole text before
  // any depth is counted.
  const std::string unclosed(100000, '[');
  EXPECT_EQ(ErrorOf([&] { value.Parse(U16(unclosed)); }),
            "<TJsonValue>\"\" parse error: " + unclosed);
}

// A tree built through the interface has no depth limit; destroying, copying and
// writing it use no recursion.
TEST(NestingLimit, TreesBuiltDeeperThanTheLimitAreCopiedWrittenAndDestroyed) {
  // Add builds each level through the interface, which checks no depth.
  constexpr int kDepth = 200000;
  auto root = std::make_unique<TJsonArray>();
  TJsonArray* level = root.get();
  for (int i = 0; i < kDepth; ++i) level = &level->Add().AsArray();
  const std::u16string text = root->Stringify();
  // The root and kDepth arrays below it, each written as two brackets: kDepth 2 would give
  // "[[[]]]", six characters.
  EXPECT_EQ(text.size(), 2u * (kDepth + 1));
  TJsonArray copy;
  copy.Assign(root.get());
  EXPECT_EQ(copy.Stringify(), text);
  // The source is freed first, then the copy emptied, each through 200000 levels.
  root.reset();
  copy.Clear();
  EXPECT_EQ(U8(copy.Stringify()), "[]");
}

// ---- The text helpers of the reader ------------------------------------------------------

TEST(Split, CutsAtTopLevelDelimitersAndAppends) {
  struct SplitCase {
    const char* text;
    char16_t delimiter;
    std::vector<std::string> items;
  };
  // Items are trimmed, a trailing empty item is dropped while leading and middle ones stay, and an
  // empty or blank text gives no items. An unclosed quote takes the rest of the text into one
  // item.
  const SplitCase cases[] = {
      {"1, 2 ,3", u',', {"1", "2", "3"}},
      {"1,2,", u',', {"1", "2"}},
      {",1,,2", u',', {"", "1", "", "2"}},
      {"", u',', {}},
      {" ", u',', {}},
      {"\"a,b\",[1,2],{\"c\":3,\"d\":4}", u',', {"\"a,b\"", "[1,2]", "{\"c\":3,\"d\":4}"}},
      {"\"a\":\"b:c\":{\"d\":1}", u':', {"\"a\"", "\"b:c\"", "{\"d\":1}"}},
      {"[1,\"]\",2],3", u',', {"[1,\"]\",2]", "3"}},
      {"\"x\\\",y\",z", u',', {"\"x\\\",y\"", "z"}},
      {"[\\\"],1", u',', {"[\\\"],1"}},
      {"\"abc,def", u',', {"\"abc,def"}},
  };
  for (const SplitCase& c : cases) {
    // The vector starts with "before" to show that Split appends to it and never clears it.
    std::vector<std::u16string> strings{u"before"};
    TJsonBase::Split(U16(c.text), c.delimiter, strings);
    std::vector<std::string> items;
    for (std::size_t i = 1; i < strings.size(); ++i) items.push_back(U8(strings[i]));
    EXPECT_EQ(strings.front(), u"before") << c.text;
    EXPECT_EQ(items, c.items) << c.text;
  }
}

TEST(Decode, ResolvesEscapesAndNeverGrows) {
  // Each body is given without its quotes; a surrogate pair becomes one character of two units.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"a\\u00e9b", u"aéb"},
      {u"\\uD83D\\uDE00", u"\U0001F600"},
      {u"\\q", u"q"},
      {u"\\u41", u"A"},
      {u"\\", u""},
      {u"a\"b", u"a\"b"},
      {u"\\\\\\\"\\/", u"\\\"/"},
      {u"\\b\\f\\n\\r\\t", u"\b\f\n\r\t"},
      {u"\\u004a\\u004A", u"JJ"},
  };
  for (const auto& [body, decoded] : cases) {
    EXPECT_EQ(TJsonBase::Decode(body), decoded) << U8(body);
    // No escape yields more units than it was written with, so the decoded text never outgrows its
    // body.
    EXPECT_LE(TJsonBase::Decode(body).size(), body.size());
  }
  EXPECT_EQ(ErrorOf([] { TJsonBase::Decode(u"\\u12G4"); }), "Invalid unicode \\u12G4");
  EXPECT_EQ(ErrorOf([] { TJsonBase::Decode(u"x\\u"); }), "Invalid unicode \\u");
}

TEST(KindDecision, FirstAndLastCharactersThenTrialConversions) {
  // After trimming, the first and last characters pick an array, object or string; a mismatched
  // pair such as "[}" or a lone quote gives jvNone. Other texts are tried as literals and numbers,
  // a hexadecimal integer with blanks around included.
  const std::pair<const char*, TJsonValueType> cases[] = {
      {" {x} ", TJsonValueType::jvObject},
      {"[}", TJsonValueType::jvNone},
      {"[x]", TJsonValueType::jvArray},
      {"\"x", TJsonValueType::jvNone},
      {"\"\"", TJsonValueType::jvString},
      {"\"", TJsonValueType::jvNone},
      {"NuLL", TJsonValueType::jvNull},
      {"TrUe", TJsonValueType::jvBoolean},
      {"7", TJsonValueType::jvInteger},
      {"7.0", TJsonValueType::jvNumber},
      {"", TJsonValueType::jvNone},
      {"x", TJsonValueType::jvNone},
      {"\t-0x10\n", TJsonValueType::jvInteger},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(TJsonBase::AnalyzeJsonValueType(U16(text)), type) << text;
  }
}

TEST(Predicates, TrimOnlyForTheBracketedKinds) {
  // Bracketed and quoted kinds allow blanks on both sides; null and boolean allow none.
  // IsJsonInteger allows leading blanks but not trailing ones, and IsJsonNumber allows spaces
  // around but rejects a leading tab.
  EXPECT_TRUE(TJsonBase::IsJsonObject(u" {} "));
  EXPECT_TRUE(TJsonBase::IsJsonArray(u"\n[]\t"));
  EXPECT_TRUE(TJsonBase::IsJsonString(u" \"\" "));
  EXPECT_FALSE(TJsonBase::IsJsonObject(u"{"));
  EXPECT_FALSE(TJsonBase::IsJsonString(u"\""));
  EXPECT_TRUE(TJsonBase::IsJsonNull(u"nUlL"));
  EXPECT_FALSE(TJsonBase::IsJsonNull(u" null"));
  EXPECT_TRUE(TJsonBase::IsJsonBoolean(u"FALSE"));
  EXPECT_FALSE(TJsonBase::IsJsonBoolean(u"true "));
  EXPECT_TRUE(TJsonBase::IsJsonInteger(u"  12"));
  EXPECT_FALSE(TJsonBase::IsJsonInteger(u"12 "));
  EXPECT_TRUE(TJsonBase::IsJsonNumber(u" 1.5 "));
  EXPECT_FALSE(TJsonBase::IsJsonNumber(u"\t1.5"));
}

// The library's reader jumps over nested items; the plain reference reader walks every
// character. Both must build the same tree and raise the same error on texts made to
// mislead a reader that matches brackets the usual way.
TEST(Cutting, AgreesWithThePlainReaderOnAwkwardTexts) {
  // Each text sets brackets, quotes and backslashes against one another so that counting brackets
  // alone would cut it in the wrong place.
  const char* texts[] = {
      "[ { ] } , [ \"}\" ] , \"\\\\\" ]",
      "{\"a\":[{\"b\":\"]}\"},{]}]}",
      "[\"a\\\\\\\"b\",[\\\"],\"c\"]",
      "[[[\"]]]\"]]]",
      "[{\"a\":\"b\" \"c\":1}]",
      "{\"a\":[1,2]]:3}",
      "[\"\\\",1]",
      "{\"x\":{\"y\":[1,{\"z\":\"}]\"}]},\"w\":[[],{}]}",
      "[1,[2,[3,[4,\"5]]]]\"]]]]",
      "[\"abc]",
      "{\"a\":\"\\\"\":\"b\"}",
      "[{}{},[][]]",
  };
  for (const char* text : texts) {
    for (const char16_t separator : {u'.', u','}) {
      RegionalSeparator regional(separator);
      TJsonValue library;
      TJsonValue plain;
      // Errors are compared first, then the trees, since a failure leaves part of a tree behind.
      const std::string libraryError = ErrorOf([&] { library.Parse(U16(text)); });
      const std::string plainError = ErrorOf([&] { reference::ParseValue(plain, U16(text)); });
      EXPECT_EQ(libraryError, plainError) << text;
      EXPECT_EQ(reference::Describe(library), reference::Describe(plain)) << text;
    }
  }
}

// The reader sizes each container's block from the commas its bracket encloses when
// the container's text is exactly that bracket, and cuts once to count otherwise; texts
// with blanks between quoted runs take more room than the runs themselves.
TEST(ParsedTrees, ContainersWhoseTextIsNotWhatTheirBracketEncloses) {
  // Texts whose first and last characters are brackets yet hold more than those brackets enclose,
  // or blanks between quoted runs, plus a dropped empty last part and a trailing comma.
  ExpectValueResults({
      {"[\"x\"]\"]", "jvArray=[jvString=\"x\\\"]\"]"},
      {"{\"a\":\"}\"}\"}", "jvObject={a:jvString=\"}\\\"}\"}"},
      {"[\"a\"        \"b\",\"c\"]", "jvArray=[jvString=\"a\\\"        \\\"b\",jvString=\"c\"]"},
      {"{\"a\"        \"b\":\"c\"       \"d\"}",
       "jvObject={a\\\"        \\\"b:jvString=\"c\\\"       \\\"d\"}"},
      {"{\"a\":1:}", "jvObject={a:jvInteger=1}"},
      {"[1,2,]", "jvArray=[jvInteger=1,jvInteger=2]"},
  });
}

// Children the reader placed in their container's block can be changed, renamed,
// deleted and joined by new ones through every way the containers give them out; what
// they take on is freed with the tree (the sanitizer build checks that nothing leaks).
// The object and the array below hold plain values only, as most of a reply does.
TEST(ParsedTrees, ChildrenInABlockTakeAnyChangeAndAreFreedWithTheTree) {
  // Forty characters, longer than the text it replaces.
  const std::u16string longText(40, u'z');
  struct Change {
    const char* name;
    std::function<void(TJsonObject&, TJsonArray&)> apply;
    const char* result;
  };
  const Change changes[] = {
      {"Values", [&](TJsonObject& o, TJsonArray&) { o.Values(u"a").SetAsString(longText); },
       "[{\"a\":\"zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz\",\"b\":1},[1,\"y\"]]"},
      {"object Items",
       [&](TJsonObject& o, TJsonArray&) {
         // Clearing the value first lets AsArray turn it into an array.
         o.Items(1).Value().Clear();
         o.Items(1).Value().AsArray().Put(u"w");
       },
       "[{\"a\":\"x\",\"b\":[\"w\"]},[1,\"y\"]]"},
      {"SetName", [&](TJsonObject& o, TJsonArray&) { o.Items(0).SetName(u"nome longo de membro"); },
       "[{\"nome longo de membro\":\"x\",\"b\":1},[1,\"y\"]]"},
      {"array Items", [&](TJsonObject&, TJsonArray& a) { a.Items(1).SetAsString(u"novo texto"); },
       "[{\"a\":\"x\",\"b\":1},[1,\"novo texto\"]]"},
      {"Parse of an item", [&](TJsonObject&, TJsonArray& a) { a[0].Parse(u"{\"z\":[true]}"); },
       "[{\"a\":\"x\",\"b\":1},[{\"z\":[true]},\"y\"]]"},
      {"Add and Put",
       [&](TJsonObject& o, TJsonArray& a) {
         o.Add(u"novo").Value().SetAsString(u"n");
         a.Put(u"p");
       },
       "[{\"a\":\"x\",\"b\":1,\"novo\":\"n\"},[1,\"y\",\"p\"]]"},
      {"Insert and Delete",
       [&](TJsonObject& o, TJsonArray& a) {
         o.Delete(0);
         o.Insert(0, u"primeiro").Value().SetAsInteger(7);
         a.Delete(0);
         a.Insert(1).SetAsString(u"meio");
       },
       "[{\"primeiro\":7,\"b\":1},[\"y\",\"meio\"]]"},
      {"Merge",
       [&](TJsonObject& o, TJsonArray& a) {
         TJsonObject moreMembers;
         moreMembers.Put(u"m", u"mais");
         o.Merge(moreMembers);
         TJsonArray moreItems;
         moreItems.Put(u"i");
         a.Merge(moreItems);
       },
       "[{\"a\":\"x\",\"b\":1,\"m\":\"mais\"},[1,\"y\",\"i\"]]"},
  };
  for (const Change& change : changes) {
    auto root = std::make_unique<TJsonArray>();
    root->Parse(u"[{\"a\":\"x\",\"b\":1},[1,\"y\"]]");
    // Each change gets a fresh root, so the changes never see one another's work.
    change.apply(root->Items(0).AsObject(), root->Items(1).AsArray());
    EXPECT_EQ(U8(root->Stringify()), change.result) << change.name;
    TJsonArray copy;
    // The copy is written after the root is freed, so what the change put into the root's blocks
    // must have been copied, not shared.
    copy.Assign(root.get());
    root.reset();
    EXPECT_EQ(U8(copy.Stringify()), change.result) << change.name;
  }
}

// A value reached through a const tree, or through its own owner links, gives no way
// to change what lies beside it.
static_assert(
    std::is_same_v<decltype(std::declval<const TJsonValue&>().Owner()), const TJsonBase*>);
// The non-const access gives a changeable owner, in contrast to the const one above.
static_assert(std::is_same_v<decltype(std::declval<TJsonValue&>().Owner()), TJsonBase*>);

}  // namespace
}  // namespace varnok::json
