// Standard JSON is read in one pass, and every other text by the lenient reader from
// the start. Whichever reads it, a text gives the tree, the error and the leftovers of
// the plain reference reader; the one-pass trees also keep their owner links, survive
// changes and are freed whole (the sanitizer build checks that nothing leaks), however
// many blocks a long array took.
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

// Every child's owner is its container, every container's its value, every pair's
// value's the pair; the first broken link is named.
std::string BrokenOwnerLink(const TJsonBase& node) {
  std::vector<const TJsonBase*> pending{&node};
  while (!pending.empty()) {
    const TJsonBase* at = pending.back();
    pending.pop_back();
    if (const auto* value = dynamic_cast<const TJsonValue*>(at)) {
      auto& mutableValue = const_cast<TJsonValue&>(*value);
      if (value->ValueType() == TJsonValueType::jvArray) {
        const TJsonArray& array = mutableValue.AsArray();
        if (array.Owner() != value) return "array of " + reference::Describe(*value);
        pending.push_back(&array);
      } else if (value->ValueType() == TJsonValueType::jvObject) {
        const TJsonObject& object = mutableValue.AsObject();
        if (object.Owner() != value) return "object of " + reference::Describe(*value);
        pending.push_back(&object);
      }
    } else if (const auto* array = dynamic_cast<const TJsonArray*>(at)) {
      for (int i = 0; i < array->Count(); ++i) {
        if (array->Items(i).Owner() != array) return "item " + std::to_string(i);
        pending.push_back(&array->Items(i));
      }
    } else if (const auto* object = dynamic_cast<const TJsonObject*>(at)) {
      for (int i = 0; i < object->Count(); ++i) {
        const TJsonPair& pair = object->Items(i);
        if (pair.Owner() != object) return "member " + U8(pair.Name());
        if (pair.Value().Owner() != &pair) return "value of member " + U8(pair.Name());
        pending.push_back(&pair.Value());
      }
    }
  }
  return "";
}

// Parses text with a root of each class the text suits and with the reference reader,
// under both decimal separators, and requires the same error, the same tree and sound
// owner links.
void ExpectAsTheReferenceReads(const std::u16string& text) {
  for (const char16_t separator : {u'.', u','}) {
    RegionalSeparator regional(separator);
    TJsonValue value;
    TJsonValue plainValue;
    EXPECT_EQ(ErrorOf([&] { value.Parse(text); }),
              ErrorOf([&] { reference::ParseValue(plainValue, text); }))
        << U8(text);
    EXPECT_EQ(reference::Describe(value), reference::Describe(plainValue)) << U8(text);
    EXPECT_EQ(BrokenOwnerLink(value), "") << U8(text);

    TJsonArray array;
    TJsonArray plainArray;
    EXPECT_EQ(ErrorOf([&] { array.Parse(text); }),
              ErrorOf([&] { reference::ParseArray(plainArray, text); }))
        << U8(text);
    EXPECT_EQ(reference::Describe(array), reference::Describe(plainArray)) << U8(text);
    EXPECT_EQ(BrokenOwnerLink(array), "") << U8(text);

    TJsonObject object;
    TJsonObject plainObject;
    EXPECT_EQ(ErrorOf([&] { object.Parse(text); }),
              ErrorOf([&] { reference::ParseObject(plainObject, text); }))
        << U8(text);
    EXPECT_EQ(reference::Describe(object), reference::Describe(plainObject)) << U8(text);
    EXPECT_EQ(BrokenOwnerLink(object), "") << U8(text);
  }
}

// The same for UTF-8 bytes given to ParseUtf8, against the reference reading the text
// FromUtf8 makes of them.
void ExpectUtf8AsTheReferenceReads(const std::string& bytes) {
  const std::u16string text = FromUtf8(bytes);
  for (const char16_t separator : {u'.', u','}) {
    RegionalSeparator regional(separator);
    TJsonValue value;
    TJsonValue plainValue;
    EXPECT_EQ(ErrorOf([&] { value.ParseUtf8(bytes); }),
              ErrorOf([&] { reference::ParseValue(plainValue, text); }))
        << bytes;
    EXPECT_EQ(reference::Describe(value), reference::Describe(plainValue)) << bytes;
    EXPECT_EQ(BrokenOwnerLink(value), "") << bytes;

    TJsonArray array;
    TJsonArray plainArray;
    EXPECT_EQ(ErrorOf([&] { array.ParseUtf8(bytes); }),
              ErrorOf([&] { reference::ParseArray(plainArray, text); }))
        << bytes;
    EXPECT_EQ(reference::Describe(array), reference::Describe(plainArray)) << bytes;
    EXPECT_EQ(BrokenOwnerLink(array), "") << bytes;

    TJsonObject object;
    TJsonObject plainObject;
    EXPECT_EQ(ErrorOf([&] { object.ParseUtf8(bytes); }),
              ErrorOf([&] { reference::ParseObject(plainObject, text); }))
        << bytes;
    EXPECT_EQ(reference::Describe(object), reference::Describe(plainObject)) << bytes;
    EXPECT_EQ(BrokenOwnerLink(object), "") << bytes;
  }
}

// Texts of the standard grammar, which the one-pass reader reads, beside near ones
// that it leaves to the lenient reader: each pair must come out as the reference has it.
TEST(OnePass, StandardTextsAndTheirNeighboursReadAsTheReferenceReadsThem) {
  const char* texts[] = {
      // Every kind, blanks of the four standard kinds around every token.
      " \t\r\n{ \"a\" : 1 , \"b\":[ true,false , null ],\"c\":{} ,\"d\":[] ,\"e\":\"\"}\n",
      "[0,-0,7,-12,123456789012345,1234567890123456,-9223372036854775808,"
      "9223372036854775808,1.5,-0.25,1e5,1E-3,2.5e+2,0.1,123456.789012345]",
      "\"texto\"",
      "12",
      "-3.5",
      "true",
      "null",
      "{}",
      "[]",
      // Escapes, the lone surrogates among them, and the names they spell.
      R"({"a\"b":"\\\/\b\f\n\r\t","\u00e7\u00E3o":"\ud800","x\udc00":"\ud83d\ude00"})",
      R"(["\u0000","\"","\\","a\u0041b"])",
      // Names repeated and names empty.
      R"({"a":1,"a":2,"":3,"":{"":""}})",
      // Nesting down to the limit and past it.
      "[[[[[[[[[[1]]]]]]]]]]",
      "{\"a\":{\"b\":{\"c\":[{\"d\":[[]]}]}}}",
      // Lenient forms and errors, which the lenient reader reads from the start.
      "[1,2,]",
      "{\"a\":1,}",
      "[TRUE,Null]",
      "[+1,0x1F,.5,5.]",
      "[1 2]",
      "[\"a\\x\"]",
      "[\"\\u12\"]",
      "[\"\\u12G4\"]",
      "{\"a\" 1}",
      "{\"a\":1:2}",
      "[1,\"x\",{\"y\":}]",
      "[\x01 1]",
      "[1]x",
      "[1] [2]",
      "{\"a\":[1,2]]:3}",
      "[\"abc]",
      "[1,[2,[3",
      "{\"a\"",
      "[1e99999]",
      "[-]",
      "[1.2.3]",
      "",
      "   ",
      "[\"a\"\"b\"]",
      "[{}{},[][]]",
  };
  for (const char* text : texts) {
    ExpectAsTheReferenceReads(U16(text));
    ExpectUtf8AsTheReferenceReads(text);
  }
  // Units that UTF-8 cannot carry: a lone surrogate inside a text, and one outside.
  ExpectAsTheReferenceReads(std::u16string(u"[\"a") + char16_t{0xD800} + u"b\",1]");
  ExpectAsTheReferenceReads(std::u16string(u"[1,") + char16_t{0xDC00} + u"]");
  // The deepest accepted nesting and one level more.
  for (const int depth : {kMaxNestingDepth, kMaxNestingDepth + 1}) {
    ExpectAsTheReferenceReads(std::u16string(static_cast<std::size_t>(depth), u'[') + u"1" +
                              std::u16string(static_cast<std::size_t>(depth), u']'));
    ExpectUtf8AsTheReferenceReads(std::string(static_cast<std::size_t>(depth), '[') + "1" +
                                  std::string(static_cast<std::size_t>(depth), ']'));
    // An empty array or object as the deepest level, and beside an item there.
    for (const char* deepest : {"[]", "{}", "1,[]", "{},2"}) {
      const std::string around = std::string(static_cast<std::size_t>(depth - 1), '[') + deepest +
                                 std::string(static_cast<std::size_t>(depth - 1), ']');
      ExpectAsTheReferenceReads(U16(around));
      ExpectUtf8AsTheReferenceReads(around);
    }
  }
}

// UTF-8 read straight from the bytes: characters of two, three and four bytes, and
// ill-formed bytes, each of which FromUtf8 turns into U+FFFD, inside texts and names,
// at their ends, beside escapes and in texts long enough for the sixteen-byte scans;
// outside a text, any byte above 0x7F (a byte-order mark among them) leaves the text
// to the lenient reader, as its UTF-16 form does.
TEST(OnePass, Utf8BytesReadAsTheirUtf16Text) {
  const std::string texts[] = {
      "[\"p\xC3\xA3o\",\"\xE2\x82\xAC 1,00\",\"\xF0\x9F\x98\x80\",\"\xC3\xA7\"]",
      "{\"a\xC3\xA7\xC3\xA3o\":\"x\",\"\xC3\xA7\":{\"\xE2\x82\xAC\":[\"\xC3\xA7\\n\"]}}",
      // A lone lead byte, a sequence cut by the closing quotation mark or a backslash,
      // an overlong form, an encoded surrogate, a value past U+10FFFF, a stray
      // continuation byte, and bytes that can never occur.
      "[\"\xE3\",\"a\xE2\x82\",\"\xE2\x82\\n\",\"\xC0\xAF\",\"\xED\xA0\x80\",\"\xF4\x90\x80\x80\"]",
      "[\"\x80\",\"x\xBFy\",\"\xFE\xFF\",\"\xF0\x9F\x98\"]",
      "{\"\xE3\":1,\"n\xC3\":2}",
      std::string("[\"") + std::string(40, 'a') + "\xC3\xA7" + std::string(40, 'b') + "\\u0041" +
          std::string(17, 'c') + "\xE2\x82\xAC\"]",
      std::string("\"") + std::string(33, 'z') + "\xC3\"",
      "\xEF\xBB\xBF{\"a\":1}",
      "[1,\xC3\xA7]",
      "{\"a\":1}\xC2\xA0",
      "[\"\xC3\xA7\",tru]",
  };
  for (const std::string& text : texts) ExpectUtf8AsTheReferenceReads(text);
}

// An array long enough to take several blocks: items of every kind, arrays and objects
// among them; then the same with the text broken at the end, so that the one-pass reader
// gives up after it has made blocks and closed containers, and with a lenient form
// there, which the lenient reader then accepts.
TEST(OnePass, LongArraysTakeSeveralBlocksAndAreGivenUpWhole) {
  std::u16string items;
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) items += u',';
    switch (i % 6) {
      case 0:
        items += U16(std::to_string(i));
        break;
      case 1:
        items += u"\"item " + U16(std::to_string(i)) + u"\"";
        break;
      case 2:
        items += u"{\"n\":" + U16(std::to_string(i)) + u",\"s\":\"a\\nb\",\"e\":[]}";
        break;
      case 3:
        items += u"[\"\\u00e7\",[" + U16(std::to_string(i)) + u"],{}]";
        break;
      case 4:
        items += u"\"\"";
        break;
      default:
        items += u"null";
        break;
    }
  }
  for (const std::u16string& text :
       {u"[" + items + u"]", u"{\"data\":[" + items + u"],\"ok\":true}", u"[" + items + u",]",
        u"[" + items + u",x]", u"{\"data\":[" + items + u"],\"ok\":tru}",
        u"[" + items + u",{\"a\":[1,{\"b\":2},]}]"}) {
    TJsonValue value;
    TJsonValue plain;
    EXPECT_EQ(ErrorOf([&] { value.Parse(text); }),
              ErrorOf([&] { reference::ParseValue(plain, text); }));
    EXPECT_EQ(reference::Describe(value), reference::Describe(plain)) << U8(text.substr(0, 40));
    EXPECT_EQ(BrokenOwnerLink(value), "");
    TJsonValue fromUtf8;
    EXPECT_EQ(ErrorOf([&] { fromUtf8.ParseUtf8(U8(text)); }),
              ErrorOf([&] { reference::ParseValue(plain, text); }));
    EXPECT_EQ(reference::Describe(fromUtf8), reference::Describe(plain));
    EXPECT_EQ(BrokenOwnerLink(fromUtf8), "");
  }

  // Changed everywhere after reading, then copied and freed.
  TJsonArray array;
  array.Parse(u"[" + items + u"]");
  ASSERT_EQ(array.Count(), 10000);
  EXPECT_EQ(U8(array.Items(9001).AsString()), "item 9001");
  EXPECT_EQ(array.Items(9002).AsObject().Values(u"n").AsInteger(), 9002);
  EXPECT_EQ(U8(array.Items(9003).AsArray().Items(0).AsString()), "\xC3\xA7");
  array.Delete(5000);
  array.Items(0).SetAsString(u"primeiro");
  array.Items(2).AsObject().Put(u"novo", 1);
  array.Items(9999 - 1).AsArray().Put(u"fim");
  array.Put(u"último");
  TJsonArray copy;
  copy.Assign(&array);
  EXPECT_EQ(copy.Stringify(), array.Stringify());
  EXPECT_EQ(BrokenOwnerLink(array), "");
  EXPECT_EQ(BrokenOwnerLink(copy), "");
  array.Parse(u"[1]");
  EXPECT_EQ(U8(array.Stringify()), "[1]");
}

// A name that many members share is kept once for the whole tree: renaming, deleting or
// emptying the member or the object that came first leaves the others' names whole, and
// names past the ones kept (very long ones, or more distinct names than are kept) are
// kept by their own members. The sanitizer build sees any name read after it went.
TEST(OnePass, SharedMemberNamesOutliveEveryMemberThatShowsThem) {
  std::u16string text = u"[";
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += u',';
    text += u"{\"id\":" + U16(std::to_string(i)) + u",\"nome\":\"n\",\"m" + U16(std::to_string(i)) +
            u"\":1,\"" + std::u16string(70, u'x') + u"\":2,\"a\\u00e7\":3}";
  }
  text += u"]";
  TJsonArray array;
  array.Parse(text);
  ASSERT_EQ(array.Count(), 5000);
  array.Items(0).AsObject().Items(0).SetName(u"primeiro");
  array.Items(1).AsObject().Delete(u"nome");
  array.Items(2).AsObject().Clear();
  array.Delete(3);
  array.Items(0).Parse(u"{\"outro\":[]}");
  for (int i = 4; i < 5000; ++i) {
    const TJsonObject& product = array.Items(i - 1).AsObject();
    ASSERT_EQ(product.Count(), 5) << i;
    EXPECT_EQ(U8(product.Items(0).Name()), "id");
    EXPECT_EQ(product.Items(0).Value().AsInteger(), i);
    EXPECT_EQ(U8(product.Items(1).Name()), "nome");
    EXPECT_EQ(U8(product.Items(2).Name()), "m" + std::to_string(i));
    EXPECT_EQ(product.Items(3).Name(), std::u16string(70, u'x'));
    EXPECT_EQ(U8(product.Items(4).Name()), "a\xC3\xA7");
  }
  EXPECT_EQ(U8(array.Items(0).Stringify()), "{\"outro\":[]}");
  EXPECT_EQ(U8(array.Items(1).Stringify()),
            "{\"id\":1,\"m1\":1,\"" + std::string(70, 'x') + "\":2,\"a\\u00e7\":3}");
  EXPECT_EQ(U8(array.Items(2).Stringify()), "{}");
  // The tree, parsed again and then destroyed, takes its names with it.
  TJsonValue value;
  value.Parse(text);
  value.Parse(text);
  EXPECT_EQ(value.AsArray().Count(), 5000);
  // From UTF-8, names of every length around the eight-byte comparisons are kept and
  // told apart, the non-ASCII ones among them.
  std::string bytes = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) bytes += ',';
    bytes += "{\"id\":" + std::to_string(i) + ",\"abcdefgh\":1,\"abcdefgi\":2,\"abcdefghi\":3," +
             "\"abcdefghijklmnop\":4,\"abcdefghijklmnoq\":5,\"pre\xC3\xA7o\":6,\"m" +
             std::to_string(i % 40) + "\":7,\"" + std::string(64, 'y') + "\":8,\"" +
             std::string(65, 'y') + "\":9}";
  }
  bytes += "]";
  TJsonValue fromUtf8;
  fromUtf8.ParseUtf8(bytes);
  TJsonValue fromUtf16;
  fromUtf16.Parse(FromUtf8(bytes));
  EXPECT_EQ(fromUtf8.Stringify(), fromUtf16.Stringify());
  EXPECT_EQ(reference::Describe(fromUtf8), reference::Describe(fromUtf16));
}

// A text read in one pass replaces what the root held, as the lenient reader does, and
// a root that is itself an item of a tree keeps its place in it.
TEST(OnePass, ReplacesTheRootsContentAndKeepsItsPlace) {
  TJsonObject root;
  root.Parse(u"{\"a\":[1,2],\"b\":{\"c\":\"d\"}}");
  TJsonValue& a = root.Values(u"a");
  a.Parse(u"{\"x\":[\"y\"]}");
  EXPECT_EQ(a.Owner(), &root.Items(0));
  root.Values(u"b").AsObject().Parse(u"{\"e\":null}");
  EXPECT_EQ(U8(root.Stringify()), "{\"a\":{\"x\":[\"y\"]},\"b\":{\"e\":null}}");
  EXPECT_EQ(BrokenOwnerLink(root), "");
  root.Values(u"b").Parse(u"\"texto\"");
  root.Values(u"a").AsObject().Values(u"x").AsArray().Parse(u"[]");
  EXPECT_EQ(U8(root.Stringify()), "{\"a\":{\"x\":[]},\"b\":\"texto\"}");
}

// Empty arrays and objects of a standard text are made only when they are asked for;
// until then every operation treats them as the empty containers they stand for, and
// once made they belong to their value like any other.
TEST(OnePass, EmptyArraysAndObjectsBehaveAsMadeOnes) {
  const std::u16string text = u"[[],{},[[]],{\"a\":{},\"b\":[]},[{}]]";
  const std::string written = "[[],{},[[]],{\"a\":{},\"b\":[]},[{}]]";
  TJsonArray array;
  array.Parse(text);
  EXPECT_EQ(U8(array.Stringify()), written);

  // Copies made before anything was asked for are independent of the source.
  TJsonArray copy;
  copy.Assign(&array);
  TJsonValue whole;
  whole.Assign(&array.Items(3));
  EXPECT_EQ(U8(copy.Stringify()), written);
  EXPECT_EQ(U8(whole.Stringify()), "{\"a\":{},\"b\":[]}");

  // Asked for, changed and written.
  TJsonArray& first = array.Items(0).AsArray();
  EXPECT_EQ(first.Owner(), &array.Items(0));
  EXPECT_EQ(&array.Items(0).AsArray(), &first);
  EXPECT_EQ(first.Count(), 0);
  first.Put(1);
  TJsonObject& second = array.Items(1).AsObject();
  EXPECT_EQ(second.Owner(), &array.Items(1));
  second.Put(u"k", u"v");
  array.Items(3).AsObject().Values(u"a").AsObject().Put(u"x", true);
  EXPECT_EQ(U8(array.Stringify()), "[[1],{\"k\":\"v\"},[[]],{\"a\":{\"x\":true},\"b\":[]},[{}]]");
  EXPECT_EQ(BrokenOwnerLink(array), "");
  EXPECT_EQ(U8(copy.Stringify()), written);
  EXPECT_EQ(U8(whole.Stringify()), "{\"a\":{},\"b\":[]}");

  // The other kind is refused as for a made one, and nothing changes.
  TJsonObject envelope;
  envelope.Parse(u"{\"data\":[],\"meta\":{}}");
  EXPECT_EQ(ErrorOf([&] { envelope.Values(u"data").AsObject(); }),
            "<TJsonValue>\"data\" value type error: jvArray to jvObject");
  EXPECT_EQ(ErrorOf([&] { envelope.Values(u"meta").AsArray(); }),
            "<TJsonValue>\"meta\" value type error: jvObject to jvArray");
  EXPECT_EQ(ErrorOf([&] { envelope.Values(u"data").AsInteger(); }),
            "<TJsonValue>\"data\" value type error: jvArray to jvInteger");
  EXPECT_EQ(U8(envelope.Stringify()), "{\"data\":[],\"meta\":{}}");

  // Set from other containers, without and after being asked for.
  TJsonArray items;
  items.Put(2);
  TJsonObject fields;
  fields.Put(u"f", 3);
  envelope.Values(u"data").SetAsArray(items);
  envelope.Values(u"meta").SetAsObject(fields);
  EXPECT_EQ(U8(envelope.Stringify()), "{\"data\":[2],\"meta\":{\"f\":3}}");
  copy.Items(2).AsArray().Items(0).SetAsArray(items);
  copy.Items(4).AsArray().Items(0).AsObject();
  copy.Items(4).AsArray().Items(0).SetAsObject(fields);
  EXPECT_EQ(U8(copy.Stringify()), "[[],{},[[2]],{\"a\":{},\"b\":[]},[{\"f\":3}]]");
  EXPECT_EQ(BrokenOwnerLink(copy), "");

  // Emptied, deleted and parsed over, asked for or not (the sanitizer build sees a leak).
  whole.AsObject().Values(u"b").AsArray().Put(u"z");
  whole.AsObject().Delete(u"a");
  EXPECT_EQ(U8(whole.Stringify()), "{\"b\":[\"z\"]}");
  array.Delete(0);
  array.Items(1).SetIsNull(true);
  array.Items(0).Clear();
  EXPECT_EQ(U8(array.Stringify()), "[null,null,{\"a\":{\"x\":true},\"b\":[]},[{}]]");
  array.Parse(text);
  copy.Clear();
  EXPECT_EQ(U8(array.Stringify()), written);
}

}  // namespace
}  // namespace varnok::json
