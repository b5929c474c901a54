// The node classes: ownership, typed access, conversions between kinds, deep copies
// and the library's error texts.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <typeinfo>

#include "internal.h"
#include "varnok/json.h"

namespace varnok::json {
namespace {

using detail::Widen;

// Builds the message from the index as given, so Items(-1) throws "List index out of bounds (-1)".
// The text goes straight to JsonError, without the class prefix that RaiseError adds.
[[noreturn]] void RaiseListIndexError(int index) {
  std::u16string message = u"List index out of bounds (";
  detail::AppendInteger(message, index);
  message += u')';
  throw JsonError(std::move(message));
}

// Accepts 0 to limit - 1, and the sign is tested before the cast. Readers pass the list size and
// Insert passes size + 1, so with 3 items Items(3) throws while Insert(3) appends.
void CheckIndex(int index, std::size_t limit) {
  if (index < 0 || static_cast<std::size_t>(index) >= limit) RaiseListIndexError(index);
}

}  // namespace

// ---- JsonTree: destruction and deep copies ------------------------------------------

void JsonTree::DisposeArray(TJsonArray* array) noexcept {
  // A null array, the unmade empty kind that Clear may pass here, gives an empty chain, so nothing
  // is destroyed and no block is freed.
  DisposeContainers(array, nullptr);
}

void JsonTree::DisposeObject(TJsonObject* object) noexcept {
  DisposeContainers(nullptr, object);
}

// The arrays and objects still to be destroyed wait in two chains linked through their
// owner links, which nothing reads any more, so that destroying needs no memory of its
// own. Each container hands the arrays and objects of its items to the chains before
// the items go, so no destructor ever meets a nested container. Those may live in the
// container's block, so blocks are freed only at the end, chained through their first
// word: the first child's, which is gone by then.
void JsonTree::DisposeContainers(TJsonArray* arrays, TJsonObject* objects) noexcept {
  void* blocks = nullptr;
  // LinkBlock writes the current head into the block's first word. The container's field is then
  // nulled, so its own Clear finds no block to free while queued nested containers may still sit
  // inside it.
  auto keepBlock = [&](void*& block) {
    if (block == nullptr) return;
    detail::LinkBlock(block, blocks);
    blocks = block;
    block = nullptr;
  };
  // The starting container's owner link is cut so that it ends its chain. Left as it was, the loop
  // would go on to the value holding it and treat that value as a container.
  if (arrays != nullptr) arrays->FOwner = nullptr;
  if (objects != nullptr) objects->FOwner = nullptr;
  // An empty array or object the reader left unmade has nothing to hand over.
  auto detach = [&](TJsonValue& value) {
    if (value.FValueType == TJsonValueType::jvArray) {
      if (value.FArrayValue != nullptr) {
        value.FArrayValue->FOwner = arrays;
        arrays = value.FArrayValue;
      }
    } else if (value.FValueType == TJsonValueType::jvObject) {
      if (value.FObjectValue != nullptr) {
        value.FObjectValue->FOwner = objects;
        objects = value.FObjectValue;
      }
    } else {
      // Strings and scalars keep their kind, and the item's destructor frees a text that is not in
      // a block.
      return;
    }
    value.FValueType = TJsonValueType::jvNone;
    value.FIntegerValue = 0;
  };
  // Arrays are drained before objects. Each pass takes the head of one chain and may push more
  // containers onto either chain.
  while (arrays != nullptr || objects != nullptr) {
    if (arrays != nullptr) {
      TJsonArray* array = arrays;
      // The next link is read before the array is deleted, since the link lives in the array.
      arrays = static_cast<TJsonArray*>(array->FOwner);
      // A plain array's items hold no container, so they need no visit: DestroyChildren releases
      // them with the block.
      if (!array->FPlain) {
        for (auto& item : array->FList) {
          detach(*item);
          item.reset();
        }
      }
      // For a visited list every pointer is already null. The call still gives back the list's
      // storage, and for a plain list it turns the flag off.
      JsonTree::DestroyChildren(array->FList, array->FPlain);
      keepBlock(array->FBlock);
      // Its destructor's Clear now finds an empty list and no block. If the array itself sits in a
      // block, the destroying delete only runs the destructor and leaves the memory to that block.
      delete array;
    } else {
      TJsonObject* object = objects;
      objects = static_cast<TJsonObject*>(object->FOwner);
      if (!object->FPlain) {
        for (auto& pair : object->FList) {
          detach(pair->FValue);
          pair.reset();
        }
      }
      JsonTree::DestroyChildren(object->FList, object->FPlain);
      keepBlock(object->FBlock);
      delete object;
    }
  }
  // Each kept block is the newest of its container's chain, and FreeBlock follows the
  // PreviousBlock links from there. The link to the next kept block is read first, because freeing
  // destroys the word it sits in.
  while (blocks != nullptr) {
    void* block = blocks;
    blocks = detail::LinkedBlock(block);
    detail::FreeBlock(block);
  }
}

// A value of a plain container, an item or a member's value, holds an array or object
// now: the container is no longer plain, so that destroying it visits its children.
void JsonTree::OwnsContainerNow(TJsonValue& value) noexcept {
  // A value's owner is an array for an item, or a pair for a member, and the pair's owner is the
  // object. A value with no owner has no container to mark. Both tests use exact types through
  // typeid.
  TJsonBase* owner = value.FOwner;
  if (owner == nullptr) return;
  if (typeid(*owner) == typeid(TJsonArray)) {
    static_cast<TJsonArray*>(owner)->FPlain = false;
  } else if (typeid(*owner) == typeid(TJsonPair)) {
    TJsonBase* object = owner->FOwner;
    if (object != nullptr && typeid(*object) == typeid(TJsonObject)) {
      static_cast<TJsonObject*>(object)->FPlain = false;
    }
  }
}

// A plain list's pointers are released without running destructors, because those nodes and their
// texts live in a block that the caller frees afterwards. The flag then turns off. Otherwise each
// child is destroyed through the class's delete.
template <typename Node>
void JsonTree::DestroyChildren(std::vector<std::unique_ptr<Node>>& list, bool& plain) noexcept {
  if (plain) {
    // Children that own nothing and live in the block go with it, unvisited.
    for (auto& child : list) (void)child.release();
    plain = false;
  } else {
    for (auto& child : list) child.reset();
  }
  // Swapping with an empty vector gives the storage back, which clear() alone would keep.
  std::vector<std::unique_ptr<Node>>().swap(list);
}

// Gives a fresh, empty target the kind and content of source. The children of an
// object or array are created at once, in order, and filled by later jobs.
void JsonTree::CopyInto(const TJsonValue& source, TJsonValue& target, std::vector<CopyJob>& jobs) {
  // Scalars copy their payload and take the kind at the end. A container sets its own kind and
  // returns early, since its children are only created here and are filled by later jobs.
  switch (source.FValueType) {
    case TJsonValueType::jvNone:
    case TJsonValueType::jvNull:
      break;
    case TJsonValueType::jvString:
      // NewTextRoom makes no room for zero units, so an empty string is copied as a null text
      // pointer.
      target.FStringValue = detail::NewText(detail::TextOf(source.FStringValue));
      break;
    case TJsonValueType::jvInteger:
      target.FIntegerValue = source.FIntegerValue;
      break;
    case TJsonValueType::jvNumber:
      target.FNumberValue = source.FNumberValue;
      break;
    case TJsonValueType::jvBoolean:
      target.FBooleanValue = source.FBooleanValue;
      break;
    case TJsonValueType::jvObject: {
      // An empty one that was never made stays so in the copy.
      if (source.FObjectValue == nullptr) break;
      auto* object = new TJsonObject(&target);
      target.FObjectValue = object;
      target.FValueType = TJsonValueType::jvObject;
      FillPairs(*source.FObjectValue, object, object->FList, jobs);
      return;
    }
    case TJsonValueType::jvArray: {
      if (source.FArrayValue == nullptr) break;
      auto* array = new TJsonArray(&target);
      target.FArrayValue = array;
      target.FValueType = TJsonValueType::jvArray;
      FillItems(*source.FArrayValue, array, array->FList, jobs);
      return;
    }
  }
  target.FValueType = source.FValueType;
}

// Each pair gets its name now and a job for its value. The job points at the pair's value behind
// the unique_ptr, which stays in place when the list reallocates. Jobs are taken from the back, so
// the last member is filled first, while the list keeps the source's order.
void JsonTree::FillPairs(const TJsonObject& source, TJsonBase* owner,
                         std::vector<std::unique_ptr<TJsonPair>>& list,
                         std::vector<CopyJob>& jobs) {
  const std::size_t count = source.FList.size();
  // The list may already hold entries, so room is reserved for those plus the new ones.
  list.reserve(list.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    const TJsonPair& pair = *source.FList[i];
    auto copy = std::make_unique<TJsonPair>(owner, pair.Name());
    jobs.push_back({&pair.FValue, &copy->FValue});
    list.push_back(std::move(copy));
  }
}

void JsonTree::FillItems(const TJsonArray& source, TJsonBase* owner,
                         std::vector<std::unique_ptr<TJsonValue>>& list,
                         std::vector<CopyJob>& jobs) {
  const std::size_t count = source.FList.size();
  list.reserve(list.size() + count);
  for (std::size_t i = 0; i < count; ++i) {
    auto copy = std::make_unique<TJsonValue>(owner);
    jobs.push_back({source.FList[i].get(), copy.get()});
    list.push_back(std::move(copy));
  }
}

// An explicit stack takes the place of recursion, so deep nesting in the source does not deepen
// the call stack. The job is copied out before pop_back because CopyInto pushes onto the same
// vector.
void JsonTree::RunCopyJobs(std::vector<CopyJob>& jobs) {
  while (!jobs.empty()) {
    const CopyJob job = jobs.back();
    jobs.pop_back();
    CopyInto(*job.source, *job.target, jobs);
  }
}

std::unique_ptr<TJsonValue> JsonTree::CopyValue(const TJsonValue& source, TJsonBase* owner) {
  auto copy = std::make_unique<TJsonValue>(owner);
  std::vector<CopyJob> jobs;
  CopyInto(source, *copy, jobs);
  RunCopyJobs(jobs);
  return copy;
}

// Target is expected to hold nothing, and Assign clears it first. A moved container is repointed
// at target, so GetPairName and OwnsContainerNow follow the new holder. Source is left jvNone, so
// its destructor frees nothing that target now holds.
void JsonTree::TakeContent(TJsonValue& source, TJsonValue& target) noexcept {
  target.FValueType = source.FValueType;
  target.FIntegerValue = source.FIntegerValue;  // the whole word, whatever the kind
  target.FTextInBlock = source.FTextInBlock;
  source.FTextInBlock = false;
  if (source.FValueType == TJsonValueType::jvObject && source.FObjectValue != nullptr) {
    source.FObjectValue->FOwner = &target;
  }
  if (source.FValueType == TJsonValueType::jvArray && source.FArrayValue != nullptr) {
    source.FArrayValue->FOwner = &target;
  }
  source.FValueType = TJsonValueType::jvNone;
  source.FIntegerValue = 0;
}

std::unique_ptr<TJsonObject> JsonTree::CopyObject(const TJsonObject& source, TJsonBase* owner) {
  auto copy = std::make_unique<TJsonObject>(owner);
  std::vector<CopyJob> jobs;
  FillPairs(source, copy.get(), copy->FList, jobs);
  RunCopyJobs(jobs);
  return copy;
}

std::unique_ptr<TJsonArray> JsonTree::CopyArray(const TJsonArray& source, TJsonBase* owner) {
  auto copy = std::make_unique<TJsonArray>(owner);
  std::vector<CopyJob> jobs;
  FillItems(source, copy.get(), copy->FList, jobs);
  RunCopyJobs(jobs);
  return copy;
}

// Returns bare items already owned by owner, so Assign can move them into an existing array in
// place of its list.
std::vector<std::unique_ptr<TJsonValue>> JsonTree::CopyItems(const TJsonArray& source,
                                                             TJsonBase* owner) {
  std::vector<std::unique_ptr<TJsonValue>> list;
  std::vector<CopyJob> jobs;
  FillItems(source, owner, list, jobs);
  RunCopyJobs(jobs);
  return list;
}

std::vector<std::unique_ptr<TJsonPair>> JsonTree::CopyPairs(const TJsonObject& source,
                                                            TJsonBase* owner) {
  std::vector<std::unique_ptr<TJsonPair>> list;
  std::vector<CopyJob> jobs;
  FillPairs(source, owner, list, jobs);
  RunCopyJobs(jobs);
  return list;
}

// ---- TJsonBase ------------------------------------------------------------------------

TJsonBase::TJsonBase(TJsonBase* owner) noexcept : FOwner(owner) {
  detail::RefreshDecimalSeparatorSnapshot();
}

TJsonBase::~TJsonBase() = default;

// Prefixes the class name in angle brackets: for a class name X and the text "a not found" the
// message is "<X>a not found". The 16 extra units reserved cover the brackets and a short class
// name.
void TJsonBase::RaiseError(std::u16string_view text) const {
  std::u16string message;
  message.reserve(text.size() + 16);
  message += u'<';
  message += ClassName();
  message += u'>';
  message += text;
  throw JsonError(std::move(message));
}

// A null source is named "nil", giving "assign error: nil to " followed by this node's class name,
// all behind RaiseError's prefix.
void TJsonBase::RaiseAssignError(const TJsonBase* source) const {
  std::u16string text = u"assign error: ";
  text += source != nullptr ? source->ClassName() : u"nil";
  text += u" to ";
  text += ClassName();
  RaiseError(text);
}

// Quotes the name of the nearest enclosing pair, or an empty name when there is none, as in
// "\"id\" parse error: " followed by the text.
void TJsonBase::RaiseParseError(std::u16string_view text) const {
  std::u16string inner = u"\"";
  inner += GetPairName();
  inner += u"\" parse error: ";
  inner += text;
  RaiseError(inner);
}

// A text in a block goes with the block, so only a heap text is freed. The flag is reset because
// the node's next text comes from NewText.
void TJsonBase::ReleaseText(char16_t*& text) noexcept {
  if (!FTextInBlock) detail::FreeText(text);
  text = nullptr;
  FTextInBlock = false;
}

// The search starts at the owner, so a pair never reports its own name. A value in a pair yields
// that pair's name, as does an item of an array held by that pair, and a root yields an empty
// text.
std::u16string TJsonBase::GetPairName() const {
  for (const TJsonBase* node = FOwner; node != nullptr; node = node->Owner()) {
    if (const auto* pair = dynamic_cast<const TJsonPair*>(node))
      return std::u16string(pair->Name());
  }
  return {};
}

// ---- TJsonValue -----------------------------------------------------------------------

TJsonValue::TJsonValue(TJsonBase* owner) noexcept : TJsonBase(owner) {}

// Clear hands nested arrays and objects to DisposeContainers, so a deep value is destroyed without
// recursion.
TJsonValue::~TJsonValue() {
  Clear();
}

// A null container pointer reaches DisposeObject or DisposeArray, which then do nothing. The word
// is zeroed along with the kind, so no old pointer stays in it.
void TJsonValue::Clear() noexcept {
  switch (FValueType) {
    case TJsonValueType::jvString:
      ReleaseText(FStringValue);
      break;
    case TJsonValueType::jvObject:
      JsonTree::DisposeObject(FObjectValue);
      break;
    case TJsonValueType::jvArray:
      JsonTree::DisposeArray(FArrayValue);
      break;
    default:
      break;
  }
  FValueType = TJsonValueType::jvNone;
  FIntegerValue = 0;
}

// For a string value in pair "age" asked for an array, the message is "\"age\" value type error: "
// followed by the two kind names from ValueTypeName, joined by " to ".
void TJsonValue::RaiseValueTypeError(TJsonValueType requested) const {
  std::u16string text = u"\"";
  text += GetPairName();
  text += u"\" value type error: ";
  text += ValueTypeName(FValueType);
  text += u" to ";
  text += ValueTypeName(requested);
  RaiseError(text);
}

// Empty and null read as an empty text, and a number is formatted by AppendFloat. Only containers
// raise.
std::u16string TJsonValue::AsString() const {
  std::u16string text;
  switch (FValueType) {
    case TJsonValueType::jvNone:
    case TJsonValueType::jvNull:
      break;
    case TJsonValueType::jvString:
      text = detail::TextOf(FStringValue);
      break;
    case TJsonValueType::jvInteger:
      detail::AppendInteger(text, FIntegerValue);
      break;
    case TJsonValueType::jvNumber:
      detail::AppendFloat(text, FNumberValue);
      break;
    case TJsonValueType::jvBoolean:
      text = FBooleanValue ? u"true" : u"false";
      break;
    case TJsonValueType::jvObject:
    case TJsonValueType::jvArray:
      RaiseValueTypeError(TJsonValueType::jvString);
  }
  return text;
}

// A string is read by JsonToInteger, true reads 1, and false, empty and null read 0.
std::int64_t TJsonValue::AsInteger() const {
  switch (FValueType) {
    case TJsonValueType::jvString:
      return JsonToInteger(detail::TextOf(FStringValue));
    case TJsonValueType::jvInteger:
      return FIntegerValue;
    // A number reads as 0, as an empty value does; it is neither truncated nor rounded.
    case TJsonValueType::jvNumber:
      return 0;
    case TJsonValueType::jvBoolean:
      return FBooleanValue ? 1 : 0;
    case TJsonValueType::jvObject:
    case TJsonValueType::jvArray:
      RaiseValueTypeError(TJsonValueType::jvInteger);
    case TJsonValueType::jvNone:
    case TJsonValueType::jvNull:
      break;
  }
  return 0;
}

// An integer beyond 2^53 may lose precision in the double: 9007199254740993 reads as
// 9007199254740992.
double TJsonValue::AsNumber() const {
  switch (FValueType) {
    case TJsonValueType::jvString:
      return JsonToFloat(detail::TextOf(FStringValue));
    case TJsonValueType::jvInteger:
      return static_cast<double>(FIntegerValue);
    case TJsonValueType::jvNumber:
      return FNumberValue;
    case TJsonValueType::jvBoolean:
      return FBooleanValue ? 1.0 : 0.0;
    case TJsonValueType::jvObject:
    case TJsonValueType::jvArray:
      RaiseValueTypeError(TJsonValueType::jvNumber);
    case TJsonValueType::jvNone:
    case TJsonValueType::jvNull:
      break;
  }
  return 0.0;
}

// Only a text that EqualsIgnoringAsciiCase matches with "true" reads true. Any other text, "1"
// included, reads false.
bool TJsonValue::AsBoolean() const {
  switch (FValueType) {
    case TJsonValueType::jvString:
      return detail::EqualsIgnoringAsciiCase(detail::TextOf(FStringValue), u"true");
    case TJsonValueType::jvInteger:
      return FIntegerValue != 0;
    // A NaN is not equal to 0.0, so it reads true.
    case TJsonValueType::jvNumber:
      return !(FNumberValue == 0.0);
    case TJsonValueType::jvBoolean:
      return FBooleanValue;
    case TJsonValueType::jvObject:
    case TJsonValueType::jvArray:
      RaiseValueTypeError(TJsonValueType::jvBoolean);
    case TJsonValueType::jvNone:
    case TJsonValueType::jvNull:
      break;
  }
  return false;
}

void TJsonValue::SetAsString(std::u16string_view value) {
  // The view may point into this value's own text or into a text below it, which Clear
  // frees, so the new text is made first.
  char16_t* text = detail::NewText(value);
  Clear();
  FValueType = TJsonValueType::jvString;
  FStringValue = text;
}

// Clear runs only when the kind changes, so a string's text or a container is freed before the
// word is reused. Setting the same kind again just overwrites the word.
void TJsonValue::SetAsInteger(std::int64_t value) {
  if (FValueType != TJsonValueType::jvInteger) {
    Clear();
    FValueType = TJsonValueType::jvInteger;
  }
  FIntegerValue = value;
}

void TJsonValue::SetAsNumber(double value) {
  if (FValueType != TJsonValueType::jvNumber) {
    Clear();
    FValueType = TJsonValueType::jvNumber;
  }
  FNumberValue = value;
}

void TJsonValue::SetAsBoolean(bool value) {
  if (FValueType != TJsonValueType::jvBoolean) {
    Clear();
    FValueType = TJsonValueType::jvBoolean;
  }
  FBooleanValue = value;
}

// An empty object or array the reader left unmade is made on the first call.
TJsonObject& TJsonValue::AsObject() {
  // jvNone turns straight into a new object. Null, strings and scalars fall through to the type
  // error below.
  if (FValueType == TJsonValueType::jvNone) {
    FObjectValue = new TJsonObject(this);
    FValueType = TJsonValueType::jvObject;
  }
  if (FValueType != TJsonValueType::jvObject) RaiseValueTypeError(TJsonValueType::jvObject);
  // The unmade empty kind is jvObject with a null pointer. The new object lives outside any block,
  // so the holding container stops being plain and will visit this value when it is destroyed.
  if (FObjectValue == nullptr) {
    FObjectValue = new TJsonObject(this);
    JsonTree::OwnsContainerNow(*this);
  }
  return *FObjectValue;
}

TJsonArray& TJsonValue::AsArray() {
  if (FValueType == TJsonValueType::jvNone) {
    FArrayValue = new TJsonArray(this);
    FValueType = TJsonValueType::jvArray;
  }
  if (FValueType != TJsonValueType::jvArray) RaiseValueTypeError(TJsonValueType::jvArray);
  if (FArrayValue == nullptr) {
    FArrayValue = new TJsonArray(this);
    JsonTree::OwnsContainerNow(*this);
  }
  return *FArrayValue;
}

void TJsonValue::SetAsObject(const TJsonObject& value) {
  // When a made object is already here, its contents are replaced through TJsonObject::Assign and
  // the object itself stays, so references to it keep pointing at it.
  if (FValueType != TJsonValueType::jvObject || FObjectValue == nullptr) {
    // Copied before Clear, which would destroy value if this value holds it.
    auto copy = JsonTree::CopyObject(value, this);
    Clear();
    FObjectValue = copy.release();
    FValueType = TJsonValueType::jvObject;
    return;
  }
  FObjectValue->Assign(&value);
}

void TJsonValue::SetAsArray(const TJsonArray& value) {
  if (FValueType != TJsonValueType::jvArray || FArrayValue == nullptr) {
    auto copy = JsonTree::CopyArray(value, this);
    Clear();
    FArrayValue = copy.release();
    FValueType = TJsonValueType::jvArray;
    return;
  }
  FArrayValue->Assign(&value);
}

// False does not mean "leave alone": any kind but jvNone is cleared to jvNone, a string included.
// SetIsEmpty(false) likewise turns any kind but jvNull into jvNull.
void TJsonValue::SetIsNull(bool value) noexcept {
  const TJsonValueType target = value ? TJsonValueType::jvNull : TJsonValueType::jvNone;
  if (FValueType != target) {
    Clear();
    FValueType = target;
  }
}

void TJsonValue::SetIsEmpty(bool value) noexcept {
  const TJsonValueType target = value ? TJsonValueType::jvNone : TJsonValueType::jvNull;
  if (FValueType != target) {
    Clear();
    FValueType = target;
  }
}

// A value source is copied whole, and an object or array source makes this value hold a copy of
// it. Anything else, a pair or null, clears this value before raising.
void TJsonValue::Assign(const TJsonBase* source) {
  if (const auto* value = dynamic_cast<const TJsonValue*>(source)) {
    if (value == this) return;
    // The copy is made in full before this value is cleared, so a source inside this
    // value, or one that contains it, is copied as it stood.
    std::unique_ptr<TJsonValue> copy = JsonTree::CopyValue(*value, this);
    Clear();
    JsonTree::TakeContent(*copy, *this);
    return;
  }
  if (const auto* object = dynamic_cast<const TJsonObject*>(source)) {
    auto copy = JsonTree::CopyObject(*object, this);
    Clear();
    FObjectValue = copy.release();
    FValueType = TJsonValueType::jvObject;
    return;
  }
  if (const auto* array = dynamic_cast<const TJsonArray*>(source)) {
    auto copy = JsonTree::CopyArray(*array, this);
    Clear();
    FArrayValue = copy.release();
    FValueType = TJsonValueType::jvArray;
    return;
  }
  Clear();
  RaiseAssignError(source);
}

std::u16string TJsonValue::Stringify() const {
  std::u16string text;
  JsonTree::Write(*this, text);
  return text;
}

// ---- TJsonArray -----------------------------------------------------------------------

TJsonArray::TJsonArray(TJsonBase* owner) noexcept : TJsonBase(owner) {}

TJsonArray::~TJsonArray() {
  Clear();
}

const TJsonValue& TJsonArray::Items(int index) const {
  CheckIndex(index, FList.size());
  return *FList[static_cast<std::size_t>(index)];
}

// The flag is dropped before the check, since the caller may store a container or a text through
// the reference.
TJsonValue& TJsonArray::Items(int index) {
  FPlain = false;
  CheckIndex(index, FList.size());
  return *FList[static_cast<std::size_t>(index)];
}

// The new item lives on the heap, not in a block, so the array can no longer be released
// unvisited.
TJsonValue& TJsonArray::Add() {
  FPlain = false;
  FList.push_back(std::make_unique<TJsonValue>(this));
  return *FList.back();
}

// The reference is taken before the unique_ptr moves into the list, and the item itself does not
// move.
TJsonValue& TJsonArray::Insert(int index) {
  FPlain = false;
  CheckIndex(index, FList.size() + 1);
  auto item = std::make_unique<TJsonValue>(this);
  TJsonValue& inserted = *item;
  FList.insert(FList.begin() + index, std::move(item));
  return inserted;
}

// Each Put appends a fresh item, sets it through the matching setter or through Assign, and
// returns it.
TJsonValue& TJsonArray::Put(TJsonEmpty) {
  TJsonValue& item = Add();
  item.SetIsEmpty(true);
  return item;
}

TJsonValue& TJsonArray::Put(TJsonNull) {
  TJsonValue& item = Add();
  item.SetIsNull(true);
  return item;
}

TJsonValue& TJsonArray::Put(bool value) {
  TJsonValue& item = Add();
  item.SetAsBoolean(value);
  return item;
}

TJsonValue& TJsonArray::Put(std::int64_t value) {
  TJsonValue& item = Add();
  item.SetAsInteger(value);
  return item;
}

TJsonValue& TJsonArray::Put(double value) {
  TJsonValue& item = Add();
  item.SetAsNumber(value);
  return item;
}

TJsonValue& TJsonArray::Put(std::u16string_view value) {
  TJsonValue& item = Add();
  item.SetAsString(value);
  return item;
}

TJsonValue& TJsonArray::Put(const TJsonArray& value) {
  TJsonValue& item = Add();
  item.Assign(&value);
  return item;
}

TJsonValue& TJsonArray::Put(const TJsonObject& value) {
  TJsonValue& item = Add();
  item.Assign(&value);
  return item;
}

TJsonValue& TJsonArray::Put(const TJsonValue& value) {
  TJsonValue& item = Add();
  item.Assign(&value);
  return item;
}

// The local item holds the removed value until the end of scope, so the value is destroyed after
// erase.
void TJsonArray::Delete(int index) {
  FPlain = false;
  CheckIndex(index, FList.size());
  // Taken out of the list before it is destroyed, so the list is whole meanwhile.
  std::unique_ptr<TJsonValue> item = std::move(FList[static_cast<std::size_t>(index)]);
  FList.erase(FList.begin() + index);
}

void TJsonArray::Clear() noexcept {
  // Each item destroys what lies below it without recursion. The list's own storage
  // goes too, so that a cleared array holds no memory.
  JsonTree::DestroyChildren(FList, FPlain);
  std::vector<std::unique_ptr<TJsonValue>>().swap(FList);
  // The block goes last, because the plain items released above lived inside it. FreeBlock also
  // frees the earlier blocks chained to it.
  detail::FreeBlock(FBlock);
  FBlock = nullptr;
}

void TJsonArray::Merge(const TJsonArray& addition) {
  FPlain = false;
  // The count is taken once, so merging an array into itself doubles it.
  const std::size_t count = addition.FList.size();
  for (std::size_t i = 0; i < count; ++i) {
    FList.push_back(JsonTree::CopyValue(*addition.FList[i], this));
  }
}

// A wrong source empties the array before the error, unlike a pair. The copy is made before Clear,
// so a source nested in this array is copied intact. Afterwards FBlock is null and FPlain is
// false, so the new heap items are visited on destruction.
void TJsonArray::Assign(const TJsonBase* source) {
  const auto* array = dynamic_cast<const TJsonArray*>(source);
  if (array == nullptr) {
    Clear();
    RaiseAssignError(source);
  }
  if (array == this) return;
  auto copy = JsonTree::CopyItems(*array, this);
  Clear();
  FList = std::move(copy);
}

std::u16string TJsonArray::Stringify() const {
  std::u16string text;
  JsonTree::Write(*this, text);
  return text;
}

// ---- TJsonPair ------------------------------------------------------------------------

TJsonPair::TJsonPair(TJsonBase* owner, std::u16string_view name)
    : TJsonBase(owner), FName(name.empty() ? nullptr : detail::NewText(name)), FValue(this) {}

// Only the name is released here. FValue, a member, is destroyed after this body and clears its
// own content.
TJsonPair::~TJsonPair() {
  ReleaseText(FName);
}

// The constructor stores an empty name as a null pointer, so TextOf receives null for it.
std::u16string_view TJsonPair::Name() const noexcept {
  return detail::TextOf(FName);
}

// NewText yields a null pointer for an empty name, which matches the constructor.
void TJsonPair::SetName(std::u16string_view name) {
  // The new text is made first: name may be a view of the old one.
  char16_t* text = detail::NewText(name);
  ReleaseText(FName);
  FName = text;
}

void TJsonPair::Assign(const TJsonBase* source) {
  const auto* pair = dynamic_cast<const TJsonPair*>(source);
  // A failed assignment leaves the pair as it was.
  if (pair == nullptr) RaiseAssignError(source);
  if (pair == this) return;
  // The name is copied before the value, which may hold the source pair.
  char16_t* name = detail::NewText(pair->Name());
  // If copying the value throws, the new name is freed and the old one kept.
  try {
    FValue.Assign(&pair->FValue);
  } catch (...) {
    detail::FreeText(name);
    throw;
  }
  // The old name is released only after the value has been copied.
  ReleaseText(FName);
  FName = name;
}

std::u16string TJsonPair::Stringify() const {
  std::u16string text;
  JsonTree::Write(*this, text);
  return text;
}

// ---- TJsonObject ----------------------------------------------------------------------

TJsonObject::TJsonObject(TJsonBase* owner) noexcept : TJsonBase(owner) {}

TJsonObject::~TJsonObject() {
  Clear();
}

const TJsonPair& TJsonObject::Items(int index) const {
  CheckIndex(index, FList.size());
  return *FList[static_cast<std::size_t>(index)];
}

TJsonPair& TJsonObject::Items(int index) {
  FPlain = false;
  CheckIndex(index, FList.size());
  return *FList[static_cast<std::size_t>(index)];
}

// Names are compared through EqualsIgnoringAsciiCase. With no match and FAutoAdd set, a pair with
// the asked name is appended. Otherwise the message is "<class>name not found", with the name
// unquoted.
TJsonValue& TJsonObject::Values(std::u16string_view name) {
  FPlain = false;
  const int index = Find(name);
  if (index >= 0) return FList[static_cast<std::size_t>(index)]->Value();
  if (!FAutoAdd) {
    std::u16string text(name);
    text += u" not found";
    RaiseError(text);
  }
  return Add(name).Value();
}

// No name is checked: a duplicate is appended, and Find, Values and Delete by name reach only the
// first of them.
TJsonPair& TJsonObject::Add(std::u16string_view name) {
  FPlain = false;
  FList.push_back(std::make_unique<TJsonPair>(this, name));
  return *FList.back();
}

TJsonPair& TJsonObject::Insert(int index, std::u16string_view name) {
  FPlain = false;
  CheckIndex(index, FList.size() + 1);
  auto pair = std::make_unique<TJsonPair>(this, name);
  TJsonPair& inserted = *pair;
  FList.insert(FList.begin() + index, std::move(pair));
  return inserted;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, TJsonEmpty) {
  TJsonValue& value = Add(name).Value();
  value.SetIsEmpty(true);
  return value;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, TJsonNull) {
  TJsonValue& value = Add(name).Value();
  value.SetIsNull(true);
  return value;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, bool value) {
  TJsonValue& added = Add(name).Value();
  added.SetAsBoolean(value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, std::int64_t value) {
  TJsonValue& added = Add(name).Value();
  added.SetAsInteger(value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, double value) {
  TJsonValue& added = Add(name).Value();
  added.SetAsNumber(value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, std::u16string_view value) {
  TJsonValue& added = Add(name).Value();
  added.SetAsString(value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, const TJsonArray& value) {
  TJsonValue& added = Add(name).Value();
  added.Assign(&value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, const TJsonObject& value) {
  TJsonValue& added = Add(name).Value();
  added.Assign(&value);
  return added;
}

TJsonValue& TJsonObject::Put(std::u16string_view name, const TJsonValue& value) {
  TJsonValue& added = Add(name).Value();
  added.Assign(&value);
  return added;
}

TJsonValue& TJsonObject::Put(const TJsonPair& value) {
  TJsonPair& added = Add();
  added.Assign(&value);
  return added.Value();
}

// A linear scan from the front returns the index of the first match, or -1 when there is none.
int TJsonObject::Find(std::u16string_view name) const noexcept {
  for (std::size_t i = 0; i < FList.size(); ++i) {
    if (detail::EqualsIgnoringAsciiCase(FList[i]->Name(), name)) return static_cast<int>(i);
  }
  return -1;
}

void TJsonObject::Delete(int index) {
  FPlain = false;
  CheckIndex(index, FList.size());
  std::unique_ptr<TJsonPair> pair = std::move(FList[static_cast<std::size_t>(index)]);
  FList.erase(FList.begin() + index);
}

// Only the first matching pair is removed. The not-found message quotes the name, unlike the one
// from Values.
void TJsonObject::Delete(std::u16string_view name) {
  const int index = Find(name);
  if (index < 0) {
    std::u16string text = u"\"";
    text += name;
    text += u"\" not found";
    RaiseError(text);
  }
  Delete(index);
}

void TJsonObject::Clear() noexcept {
  JsonTree::DestroyChildren(FList, FPlain);
  std::vector<std::unique_ptr<TJsonPair>>().swap(FList);
  detail::FreeBlock(FBlock);
  FBlock = nullptr;
}

// Names already present are not merged: each source pair is appended as a new pair, with its value
// deep-copied through TJsonValue::Assign. The pair reference survives push_back, since only the
// unique_ptrs move.
void TJsonObject::Merge(const TJsonObject& addition) {
  FPlain = false;
  // The count is taken once, so merging an object into itself doubles it.
  const std::size_t count = addition.FList.size();
  for (std::size_t i = 0; i < count; ++i) {
    const TJsonPair& pair = *addition.FList[i];
    auto copy = std::make_unique<TJsonPair>(this, pair.Name());
    copy->Value().Assign(&pair.Value());
    FList.push_back(std::move(copy));
  }
}

// This follows TJsonArray::Assign: a wrong source empties the object and raises, the copy is made
// before Clear, and assigning the object to itself does nothing.
void TJsonObject::Assign(const TJsonBase* source) {
  const auto* object = dynamic_cast<const TJsonObject*>(source);
  if (object == nullptr) {
    Clear();
    RaiseAssignError(source);
  }
  if (object == this) return;
  auto copy = JsonTree::CopyPairs(*object, this);
  Clear();
  FList = std::move(copy);
}

std::u16string TJsonObject::Stringify() const {
  std::u16string text;
  JsonTree::Write(*this, text);
  return text;
}

}  // namespace varnok::json
