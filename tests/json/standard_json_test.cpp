// The standard pass on its own: the text written back compactly, repeated names settled
// (the member where the name first stood, the value of its last occurrence), and the
// place of the first fault in a text that breaks the grammar. The kiosk's use of it is
// tested through SendRequest (tests/lib/request_test.cpp).
#include "varnok/standard_json.h"

#include <gtest/gtest.h>

#include <string>

namespace varnok::json {
namespace {

TEST(RewriteStandardJson, WritesTheTextCompactlyAndSettlesRepeatedNames) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"[1,\"a b\",{}]", u"[1,\"a b\",{}]"},
      {u"\uFEFF { \"a\" : [ 1 , 2.5e-3 ] ,\r\n\t\"b\" : null } ", u"{\"a\":[1,2.5e-3],\"b\":null}"},
      {u"{\"a\":1,\"b\":2,\"a\":3}", u"{\"a\":3,\"b\":2}"},
      {u"{\"a\":1,\"a\":2,\"a\":{\"x\":1,\"x\":2}}", u"{\"a\":{\"x\":2}}"},
      // Names are compared once unescaped; each keeps its own spelling.
      {u"{\"a\":1,\"\\u0061\":2,\"\\n\":3,\"\\u000A\":4}", u"{\"a\":2,\"\\n\":4}"},
      {u"[{\"k\":[{\"k\":1,\"k\":2}],\"k\":0}]", u"[{\"k\":0}]"},
      // Names that differ only in case are two names.
      {u"{\"A\":1,\"a\":2}", u"{\"A\":1,\"a\":2}"},
  };
  for (const auto& [text, compact] : cases) {
    EXPECT_EQ(RewriteStandardJson(text), compact) << testing::PrintToString(text);
  }
}

TEST(RewriteStandardJson, NamesTheFirstFaultAndWhereItIs) {
  const std::pair<std::u16string, std::string> cases[] = {
      {u"", "unexpected end of text at line 1, column 1"},
      {u"[1,]", "unexpected character ']' at line 1, column 4"},
      {u"{\"a\":1}\n x", "text after the value at line 2, column 2"},
      {u"[01]", "unexpected character '1' at line 1, column 3"},
      {u"[1.]", "invalid number at line 1, column 2"},
      {u"[\"\\x\"]", "invalid escape at line 1, column 3"},
      {u"[\"\\u12G4\"]", "invalid \\u escape at line 1, column 3"},
      {u"[\"\\u12", "invalid \\u escape at line 1, column 3"},
      {u"[\"a\tb\"]", "control character in a string at line 1, column 4"},
      {u"[tru]", "invalid literal at line 1, column 2"},
      {u"{'a':1}", "unexpected character ''' at line 1, column 2"},
      {u"[1]\uFEFF", "text after the value at line 1, column 4"},
  };
  for (const auto& [text, message] : cases) {
    try {
      RewriteStandardJson(text);
      ADD_FAILURE() << "no error for " << testing::PrintToString(text);
    } catch (const MalformedJson& error) {
      EXPECT_EQ(error.what(), message) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace varnok::json
