// The layers of the "toml" driver: the strict reader and its flat model of
// what a text means (toml_read.cpp, toml_model.cpp), the position-keeping
// scanner of headers, keys and values (toml_read.cpp), and the editor that
// splices the text (toml_edit.cpp).
#pragma once

#include <toml++/toml.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mergefile/driver.h"
#include "mergefile/mutation.h"

namespace tav::mergefile::toml_internal {

enum class TKind { kString, kArray, kTable, kOther };

struct TKV;

struct TValue {
  TKind kind = TKind::kOther;
  std::string str;  // a string's decoded content
  // A scalar's token; an array's or inline table's brackets when it is the
  // value of a key (else -1).
  std::ptrdiff_t start = -1, end = -1, close = -1;
  std::vector<TValue> elems;
  std::vector<TKV> kvs;
};

struct TKV {
  std::vector<std::string> keys;  // decoded parts
  std::size_t start = 0;          // the first byte of the key
  std::size_t end = 0;            // the end of the value
  TValue val;
};

struct TSection {
  std::vector<std::string> header;
  bool root = false;
  bool array = false;
  std::ptrdiff_t start = -1, end = -1;  // the header's line
  std::vector<TKV> kvs;
};

// The bytes of a bare key: ASCII letters and digits, '_' and '-'.
inline constexpr std::array<bool, 256> kBareKeyChar = [] {
  std::array<bool, 256> bare{};
  for (int c = 0; c < 256; ++c) {
    bare[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }
  return bare;
}();
inline bool IsBareKeyChar(char c) { return kBareKeyChar[static_cast<unsigned char>(c)]; }

// The sections in file order, the root section first. Keys nested deeper
// than the driver's limit give ErrTooDeep; other faults give "the file is
// not valid TOML; fix it and run again". With keep, only the root and the
// sections whose header is a prefix of keep, or has keep as its prefix, are
// given: the rest are read and checked, then dropped.
base::Result<std::vector<TSection>> ScanTOML(std::string_view text, const std::vector<std::string>* keep = nullptr);
// The root and the sections whose headers start at the offsets at (in
// file order) of a text the strict reader accepted.
base::Result<std::vector<TSection>> ScanTOMLAt(std::string_view text, const std::vector<uint32_t>& at);
const base::Error& ErrTooDeep();

using Keys = std::vector<std::string>;

// ---- The model: what a text means, flat ----
//
// One node per table, value and array element, in one vector, parents
// before their children; keys and strings are byte ranges of the text the
// model was read from, or of its arena when they had to be decoded. A hash
// of (parent, key) finds a child. Tables are not values: two models are
// equal when they hold the same values at the same paths, so an empty table
// equals a missing one, as a table that only a removed sub-table created
// goes with it.
struct TNode {
  static constexpr uint32_t kNone = UINT32_MAX;
  enum Kind : uint8_t { kTable, kString, kInteger, kBoolean, kArray, kOther, kFloat };
  // How a table came to be, for the reader's checks of redefinition.
  enum Def : uint8_t { kImplicit, kHeader, kDotted, kInline, kArrayOfTables };
  enum Flags : uint8_t {
    kKeyInArena = 1,
    kKeyIsIndex = 2,
    kValueInArena = 4,
    kDead = 8,
    kHasChildren = 16,
    // A table whose children are not in the hash yet: they lie between it
    // and its val_len. The first look for one among many puts them there.
    kLazy = 32,
  };
  uint32_t parent = kNone;
  uint32_t key_off = 0, key_len = 0;  // an array element's key_off is its index
  // A string's (or kOther's canonical text's) range; an integer's or a
  // float's FloatKey's two halves; a boolean's 0 or 1; an array's length; the dotted table's or
  // inline table's section; the offset of a header table's header. A lazy
  // table's val_len is the end of the nodes that may be its children.
  uint32_t val_off = 0, val_len = 0;
  Kind kind = kTable;
  Def def = kImplicit;
  uint8_t flags = 0;
};

// The key a node is looked up by: a name, or an array's index.
struct TKey {
  std::string_view name;
  uint32_t index = 0;
  bool is_index = false;
};

// The room a model is given before it is read: nodes, slots of its hash
// and bytes of its arena; none given, the reader makes its own guess.
struct TRoom {
  std::size_t nodes = 0, slots = 0, arena = 0;
};

class TModel {
 public:
  TModel();
  // Room for n nodes.
  void Reserve(std::size_t n);
  // The room given.
  void Reserve(const TRoom& room);
  // The room a model of a text made from this one's by a small edit is
  // given: as many nodes and a few more, a hash for as many of them, most
  // three quarters full, and as large an arena.
  TRoom RoomOf() const {
    constexpr std::size_t kMore = 64;
    return TRoom{nodes.size() + kMore, used_ + used_ / 3 + 1, arena_.size()};
  }
  // The hash made no larger than its nodes in it need, at most three
  // quarters full.
  void FitHash();
  // The text the nodes' ranges refer to; set again whenever the text moved.
  void Bind(std::string_view text) { text_ = text; }

  uint32_t Find(uint32_t parent, const TKey& key);
  uint32_t Add(uint32_t parent, const TKey& key, TNode::Kind kind);
  TKey KeyOf(const TNode& n) const;
  std::string_view Str(const TNode& n) const;  // a string's or kOther's bytes
  std::string_view Arena(std::string_view s);  // s kept in the arena, as a range
  void SetStr(TNode& n, std::string_view s, bool in_arena);
  void SetInt(TNode& n, int64_t v);

  // One mutation (one value in value); false when the model is sure to be
  // unchanged.
  bool Apply(Op op, const Keys& path, const std::string& value);
  // The offsets of the headers of the sections an edit of path looks at
  // (headers that are a prefix of path or have it as their prefix), in file
  // order; false when path goes through an array of tables. Only for a
  // model the strict reader made, unchanged since.
  bool SectionsOn(const Keys& path, std::vector<uint32_t>& at);
  // Whether both hold the same values at the same paths; with tables, also
  // every table of this model is in the other, defined the same way. Uses
  // this model up (its hash, and the values of its tables and arrays once
  // compared): nothing but its destruction may follow.
  bool SameValues(TModel& other, bool tables = false);
  // The keys and strings move from old_text, which the model's ranges refer
  // to, onto new_text: those in the bytes the two texts share at their
  // start or at their end point there, the others are copied to the arena.
  // Only the values move, not the offsets of headers: a model for
  // SameValues only, after.
  void MoveTo(std::string_view old_text, std::string_view new_text);
  // Whether no range of the text in the model lies in the bytes [start,
  // end) but those of node except and the nodes below it, and those of
  // dead nodes (a range of none of them may move along an edit of them).
  bool Untouched(std::size_t start, std::size_t end, uint32_t except) const;
  // The text's bytes [start, end) became len bytes: the ranges and header
  // offsets past them move along, those in them go to start, and the model
  // stays a whole model of the new text. False, with nothing moved, when
  // the bytes are not Untouched but for except.
  bool MoveAlong(std::size_t start, std::size_t end, std::size_t len, uint32_t except);
  // The key of node, when it lies in the text's bytes [start, end), kept
  // in the arena instead.
  void KeepKey(uint32_t node, std::size_t start, std::size_t end);
  // Drops the hash: no Find, Add or Apply after.
  void DropIndex();
  // Gives back the room the arena kept for more.
  void TrimArena();

  std::vector<TNode> nodes;

 private:
  static uint64_t Hash(uint32_t parent, const TKey& key);
  void Grow();
  void Insert(uint32_t node);
  void Place(uint64_t slot);
  void Index(uint32_t table);
  bool KeyIs(const TNode& n, const TKey& key) const {
    bool is_index = (n.flags & TNode::kKeyIsIndex) != 0;
    if (is_index != key.is_index) return false;
    if (is_index) return n.key_off == key.index;
    // The lengths first: most keys that differ differ in length too.
    if (n.key_len != key.name.size()) return false;
    const char* from = (n.flags & TNode::kKeyInArena) ? arena_.data() : text_.data();
    return n.key_len == 0 || std::memcmp(from + n.key_off, key.name.data(), n.key_len) == 0;
  }
  void Kill(uint32_t node);

  std::string_view text_;
  std::string arena_;
  // A node's index, and in the upper half the upper half of its hash, which
  // also places it; free when the index is kNone.
  std::vector<uint64_t> slots_;
  std::size_t used_ = 0;
};

// A float as the model holds it: equal keys exactly for the values toml++
// finds equal (every NaN is one value, -0 is 0).
uint64_t FloatKey(double d);
// A date, a time or both (a date-time with its offset when it has one) as
// the model holds them, the text of a kOther node: equal keys exactly for
// the values toml++ finds equal (digits of a second past the ninth do not
// count; Z is +00:00). Short enough to need no allocation.
std::string DateKey(const toml::date* date, const toml::time* time, const toml::time_offset* offset);

// The strict reader: the model of a text, or nothing when the text is not
// plainly valid TOML to this reader. It refuses more than toml++ (a few
// legal redefinitions, deep nesting, numbers of odd lengths): for those
// the driver asks toml++; what it accepts, toml++ accepts and reads the
// same.
// The room, when given, is about what the model will take (RoomOf the
// model of a text the text read was made from): it is made, and more as
// needed.
std::optional<TModel> ReadStrict(std::string_view text, const TRoom& room = {});
// toml++'s reading as a model (all of its bytes in the arena).
TModel FromDecoded(const toml::table& table);

// toml++'s reading of a text: the table, or its error and where it is.
struct Decoded {
  std::optional<toml::table> table;
  base::Error err;
  int line = 0, column = 0;
};
Decoded Decode(std::string_view text);

// A key's string value to be replaced: its token [start, end) by token.
struct TValueSplice {
  std::size_t start = 0, end = 0;
  std::string token;
};

// One mutation applied to src by splices. The first change keeps the text
// as it was in before (unless before holds one already): the strict model
// of that text refers to it. With sections, only those (ScanTOMLAt) are
// read; else every section on the path or below it. The replacement of a
// key's string value is left in value for the caller to make, src
// untouched.
base::Error ApplyOne(std::string& src, std::optional<std::string>& before, const Mutation& m,
                     const std::vector<uint32_t>* sections, std::optional<TValueSplice>& value);
// The string value of path replaced in src in place, and in model, the
// strict reader's model of src, bound to it: true when the model holds the
// value as a one-line string at splice's token and the new token reads on
// its own as value; the model is then the strict reader's model of the new
// text. False, with neither changed, otherwise.
bool ReplaceString(TModel& model, std::string& src, const Keys& path, const TValueSplice& splice,
                   const std::string& value);
// One mutation, which the editor made of old_text new_text, applied to
// model, the strict reader's model of old_text, by reading again only the
// section the changed bytes lie in: true when new_text differs in the
// key-values of one section, the section reads as before but for what the
// mutation changes, and none of it is defined elsewhere too (or when a
// table appended at the end, or a table's whole section cut out, reads so
// alone); the model is then the strict reader's model of new_text, bound
// to it (it may keep dead nodes, as the mutations applied to it leave
// them). False, with the model bound to old_text and its meaning unchanged
// (a key may have moved to its arena), otherwise.
bool EditedInPlace(TModel& model, std::string_view old_text, std::string_view new_text, Op op, const Keys& path,
                   const std::string& value);
// The model a document of the "toml" driver keeps, when the strict reader
// made it of its text, which is then text; else nullptr.
const TModel* KeptModel(const Document& doc, std::string_view& text);
// src replaced by text, the first time kept in before.
void ReplaceText(std::string& src, std::optional<std::string>& before, std::string text);

}  // namespace tav::mergefile::toml_internal
