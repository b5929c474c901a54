// The checks that every fuzz input and every seed of the corpus must pass; see
// json_checks.h.
#include "json_checks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reference_reader.h"
#include "varnok/json.h"
#include "varnok/utf.h"

namespace varnok::json::checks {
namespace {

// A failed check, thrown to the entry point, which reports it.
struct CheckFailure {
  // The failure's title, a line break, then the texts it concerns.
  std::string text;
};

// Every failed check unwinds to the catch in CheckJsonInput, which restores the separator before
// returning the text.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
  throw CheckFailure{std::string(what) + "\n" + detail};
}

// The four node classes that each input is parsed into.
enum class Root { value, array, object, pair };

std::unique_ptr<TJsonBase> MakeRoot(Root root) {
  switch (root) {
    case Root::array:
      return std::make_unique<TJsonArray>();
    case Root::object:
      return std::make_unique<TJsonObject>();
    case Root::pair:
      // A pair root has no owner and an empty name.
      return std::make_unique<TJsonPair>(nullptr, u"");
    case Root::value:
      break;
  }
  return std::make_unique<TJsonValue>();
}

// Parses with the library; the error message (in full: a member name may hold U+0000),
// or nothing.
std::optional<std::string> ParseWithLibrary(TJsonBase& node, std::u16string_view text) {
  // Only JsonError is caught; any other exception leaves CheckJsonInput unhandled.
  try {
    node.Parse(text);
  } catch (const JsonError& error) {
    return ToUtf8(error.message());
  }
  return std::nullopt;
}

// The static_casts rely on node having come from MakeRoot with this same root.
std::optional<std::string> ParseWithReference(TJsonBase& node, Root root,
                                              std::u16string_view text) {
  try {
    switch (root) {
      case Root::value:
        reference::ParseValue(static_cast<TJsonValue&>(node), text);
        break;
      case Root::array:
        reference::ParseArray(static_cast<TJsonArray&>(node), text);
        break;
      case Root::object:
        reference::ParseObject(static_cast<TJsonObject&>(node), text);
        break;
      case Root::pair:
        reference::ParsePair(static_cast<TJsonPair&>(node), text);
        break;
    }
  } catch (const JsonError& error) {
    return ToUtf8(error.message());
  }
  return std::nullopt;
}

// The written texts of the numbers in the tree that cannot be read back.
void CollectUnreadableNumbers(TJsonBase& node, std::vector<std::u16string>& texts) {
  // Only jvNumber values are checked; integers, strings and the rest have nothing to round past.
  // Each number is written as FloatToJson writes it and recorded when TryJsonToFloat cannot read
  // that text back.
  if (auto* value = dynamic_cast<TJsonValue*>(&node)) {
    if (value->ValueType() == TJsonValueType::jvNumber) {
      const std::u16string text = FloatToJson(value->AsNumber());
      double back = 0.0;
      if (!TryJsonToFloat(text, back)) texts.push_back(text);
    } else if (value->ValueType() == TJsonValueType::jvObject) {
      CollectUnreadableNumbers(value->AsObject(), texts);
    } else if (value->ValueType() == TJsonValueType::jvArray) {
      CollectUnreadableNumbers(value->AsArray(), texts);
    }
  } else if (auto* array = dynamic_cast<TJsonArray*>(&node)) {
    // Containers pass the walk on to each child, and a pair passes it on to its value.
    for (int i = 0; i < array->Count(); ++i) CollectUnreadableNumbers(array->Items(i), texts);
  } else if (auto* object = dynamic_cast<TJsonObject*>(&node)) {
    for (int i = 0; i < object->Count(); ++i) CollectUnreadableNumbers(object->Items(i), texts);
  } else if (auto* pair = dynamic_cast<TJsonPair*>(&node)) {
    CollectUnreadableNumbers(pair->Value(), texts);
  }
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Runs three checks in order: printable writing, an equal deep copy, then a reparse that writes
// the same text.
void CheckRoundTrip(TJsonBase& tree, Root root) {
  const std::u16string written = tree.Stringify();
  for (char16_t c : written) {
    // Every code unit must lie in 0x20..0x7F; one outside fails the whole input.
    if (c < 0x20 || c > 0x7F) Fail("written text is not printable ASCII", ToUtf8(written));
  }
  const std::unique_ptr<TJsonBase> copy = MakeRoot(root);
  // Assign makes a deep copy into a fresh node of the same class.
  copy->Assign(&tree);
  if (copy->Stringify() != written) Fail("a copy writes another text", ToUtf8(written));

  const std::unique_ptr<TJsonBase> again = MakeRoot(root);
  // An error is allowed only when its message ends in " parse error: " followed by the written
  // text of an unreadable number; then the final comparison is skipped.
  if (const auto error = ParseWithLibrary(*again, written)) {
    std::vector<std::u16string> unreadable;
    CollectUnreadableNumbers(tree, unreadable);
    for (const std::u16string& number : unreadable) {
      if (EndsWith(*error, " parse error: " + ToUtf8(number))) return;
    }
    Fail("written text does not parse", ToUtf8(written) + "\n" + *error);
  }
  if (again->Stringify() != written) {
    Fail("text read back is written differently",
         ToUtf8(written) + "\n" + ToUtf8(again->Stringify()));
  }
}

}  // namespace

namespace {

// Back to '.', and a node created so that the snapshot follows at once.
void RestorePointSeparator() {
  // Setting the separator alone leaves the snapshot as it was; constructing a node refreshes it,
  // so both read '.' on return.
  SetRegionalDecimalSeparator(u'.');
  const TJsonValue refresh;
}

}  // namespace

// Each input is parsed 2 separators × 4 roots = 8 times, by both readers and by ParseUtf8.
std::string CheckJsonInput(std::string_view bytes) {
  const std::u16string text = FromUtf8(bytes);
  try {
    for (const char16_t separator : {u'.', u','}) {
      // Set before the nodes below are made, so that each node's constructor snapshots this
      // separator.
      SetRegionalDecimalSeparator(separator);
      for (const Root root : {Root::value, Root::array, Root::object, Root::pair}) {
        const std::unique_ptr<TJsonBase> tree = MakeRoot(root);
        const std::unique_ptr<TJsonBase> expected = MakeRoot(root);
        const auto error = ParseWithLibrary(*tree, text);
        const auto expectedError = ParseWithReference(*expected, root, text);
        // The optionals are equal only when both hold no error or both hold the same message.
        if (error != expectedError) {
          Fail("the readers disagree on the error",
               error.value_or("(none)") + "\n" + expectedError.value_or("(none)"));
        }
        // Trees are compared even after an error, so leftovers from a failed parse must match too.
        if (reference::Describe(*tree) != reference::Describe(*expected)) {
          Fail("the readers build different trees",
               reference::Describe(*tree) + "\n" + reference::Describe(*expected));
        }
        // The bytes read straight as UTF-8 give the same tree and error as their text.
        const std::unique_ptr<TJsonBase> fromUtf8 = MakeRoot(root);
        // Stays empty when ParseUtf8 succeeds, matching an error-free Parse.
        std::optional<std::string> utf8Error;
        try {
          fromUtf8->ParseUtf8(bytes);
        } catch (const JsonError& failure) {
          utf8Error = ToUtf8(failure.message());
        }
        if (utf8Error != error) {
          Fail("ParseUtf8 and Parse of its text disagree on the error",
               utf8Error.value_or("(none)") + "\n" + error.value_or("(none)"));
        }
        if (reference::Describe(*fromUtf8) != reference::Describe(*tree)) {
          Fail("ParseUtf8 and Parse of its text build different trees",
               reference::Describe(*fromUtf8) + "\n" + reference::Describe(*tree));
        }
        // Only an input that parsed without error is written and read back.
        if (!error) CheckRoundTrip(*tree, root);
      }
    }
  } catch (const CheckFailure& failure) {
    // Restored on both the failure and the success path, so the caller always finds '.' again.
    RestorePointSeparator();
    return failure.text;
  }
  RestorePointSeparator();
  return {};
}

}  // namespace varnok::json::checks
