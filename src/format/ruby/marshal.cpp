// The legacy RubyGems index, specs.4.8.gz: a gzip stream around a Ruby
// Marshal 4.8 dump of one array of [name, Gem::Version, platform] triples.
// Only the small part of Marshal these files use is read; everything else is
// refused. The file comes from a server, so every resource is bounded: the
// decompressed bytes, each string, the nesting depth (an explicit depth on
// every call, never more than 32 levels), and the symbol and object tables.
#include <algorithm>
#include <variant>

#include "archive/gzip.h"
#include "base/format.h"
#include "base/strings.h"
#include "format/ruby/ruby.h"
#include "version/rubygems.h"

namespace tav::ruby {
namespace {

// ---- gzip ----

// The gzip kit's faults in the words the messages of this reader have
// always used; other errors as they are.
base::Error gzipText(const base::Error& err) {
  using Kind = archive::GzipError::Kind;
  auto gz = base::As<archive::GzipError>(err);
  if (!gz) return err;
  switch (gz->kind()) {
    case Kind::kHeader: return base::Error::New("gzip: invalid header");
    case Kind::kChecksum: return base::Error::New("gzip: invalid checksum");
    case Kind::kData: return base::Errorf("flate: %s", gz->detail().empty() ? "corrupt data" : gz->detail());
    case Kind::kUnexpectedEOF: return base::Error::New("unexpected EOF");
    case Kind::kTooLarge: break;
  }
  return err;
}

// The decompressed stream, with the kit's faults in this reader's words.
class specsStream : public base::Reader {
 public:
  // The Marshal reader stops at its budget; the reader under it may be at
  // most one buffer ahead, so the kit's own cap is never what stops a file.
  specsStream(base::Reader& raw, int64_t read_ahead) : gz_(raw, kMarshalBudget + read_ahead) {}

  base::Error Start() { return gzipText(gz_.Start()); }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    auto got = gz_.Read(buf, n);
    if (!got.ok()) return gzipText(got.error());
    return got;
  }

 private:
  archive::GzipReader gz_;
};

// ---- Marshal ----

// Texts are kept once, in one arena of the bytes read (at most the budget);
// values and table slots refer to them, so a link never copies a string.
struct Text {
  uint32_t off = 0, len = 0;
};
struct symbolName {
  std::size_t index = 0;  // in the symbol table
};
struct gemVersion {
  Text text;
};
struct Value;
using List = std::vector<Value>;
struct Value {
  // nil, true/false, integer, string, symbol, Gem::Version, array
  std::variant<std::monostate, bool, int64_t, Text, symbolName, gemVersion, List> v;
};
// One object-table slot: empty (an array, or an object still being read), a
// string or a Gem::Version.
struct Slot {
  enum Kind : uint8_t { kEmpty, kString, kVersion } kind = kEmpty;
  Text text;
};

class marshalReader {
 public:
  static constexpr std::size_t kBuffer = 4096;

  explicit marshalReader(base::Reader& src) : src_(src) {}

  base::Result<std::vector<gemEntry>> readSpecs(const std::string& name) {
    auto major = readByte();
    if (!major.ok()) return major.error();
    auto minor = readByte();
    if (!minor.ok()) return minor.error();
    if (*major != 4 || *minor > 8) return fail("Marshal format %d.%d", int{*major}, int{*minor});
    auto type = readByte();
    if (!type.ok()) return type.error();
    if (*type != '[') return fail("the top level value is not an array (type 0x%02x)", int{*type});
    objects_.emplace_back();  // the top-level array's slot
    auto count = readLong();
    if (!count.ok()) return count.error();
    if (*count < 0) return fail("an array of %d elements", *count);
    std::vector<gemEntry> out;
    for (int64_t i = 0; i < *count; ++i) {
      auto entry = readValue(1);
      if (!entry.ok()) return entry.error();
      auto* triple = std::get_if<List>(&entry->v);
      if (!triple || triple->size() != 3) return fail("an entry that is not a [name, version, platform] triple");
      auto* gem = std::get_if<Text>(&(*triple)[0].v);
      auto* plat = std::get_if<Text>(&(*triple)[2].v);
      const Text* version = nullptr;
      if (auto* gv = std::get_if<gemVersion>(&(*triple)[1].v)) version = &gv->text;
      if (auto* t = std::get_if<Text>(&(*triple)[1].v)) version = t;
      if (!gem || !plat || !version) return fail("an entry whose parts are not name, version and platform");
      if (view(*gem) != name) continue;
      if (!tav::version::IsGemVersion(view(*version)) || !isGemPlatform(view(*plat))) {
        return fail("%s lists a version or platform tav cannot use", base::StripControl(name));
      }
      out.push_back({std::string(view(*version)), std::string(view(*plat)), ""});
    }
    return out;
  }

 private:
  template <typename... A>
  base::Error fail(std::string_view format, const A&... args) {
    return base::Errorf("the specs index is not a Marshal 4.8 list of gems: %s", base::Sprintf(format, args...));
  }

  std::string_view view(const Text& t) const { return std::string_view(arena_).substr(t.off, t.len); }

  base::Error consume(int64_t n) {
    consumed_ += n;
    if (consumed_ > kMarshalBudget) return fail("it is larger than %d bytes once decompressed", kMarshalBudget);
    return {};
  }

  base::Result<unsigned char> readByte() {
    if (pos_ == end_) {
      if (base::Error err = fill()) return err;
    }
    if (base::Error err = consume(1)) return err;
    return static_cast<unsigned char>(buf_[pos_++]);
  }

  base::Error fill() {
    auto got = src_.Read(buf_, sizeof buf_);
    if (!got.ok() && !base::Is(got.error(), base::ErrEOF)) return fail("%v", got.error());
    if (!got.ok() || *got == 0) return fail("%v", "unexpected EOF");
    pos_ = 0;
    end_ = *got;
    return {};
  }

  // n bytes appended to the arena.
  base::Result<Text> readFull(int64_t n) {
    if (n < 0 || n > kMarshalMaxString) return fail("a string of %d bytes", n);
    if (base::Error err = consume(n)) return err;
    Text t{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(n)};
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      if (pos_ == end_) {
        if (base::Error err = fill()) return err;
      }
      std::size_t take = std::min(end_ - pos_, left);
      arena_.append(buf_ + pos_, take);
      pos_ += take;
      left -= take;
    }
    return t;
  }

  base::Result<int64_t> readLong() {
    auto first = readByte();
    if (!first.ok()) return first.error();
    auto c = static_cast<int8_t>(*first);
    if (c == 0) return int64_t{0};
    if (c >= 5) return int64_t{c} - 5;
    if (c <= -5) return int64_t{c} + 5;
    if (c > 0) {
      uint64_t x = 0;
      for (int i = 0; i < c; ++i) {
        auto b = readByte();
        if (!b.ok()) return b.error();
        x |= uint64_t{*b} << (8 * i);
      }
      return static_cast<int64_t>(x);
    }
    uint64_t x = ~uint64_t{0};
    for (int i = 0; i < -c; ++i) {
      auto b = readByte();
      if (!b.ok()) return b.error();
      x &= ~(uint64_t{0xff} << (8 * i));
      x |= uint64_t{*b} << (8 * i);
    }
    return static_cast<int64_t>(x);
  }

  // A symbol or a symbol link; its index in the symbol table.
  base::Result<std::size_t> readSymbol() {
    auto type = readByte();
    if (!type.ok()) return type.error();
    return symbolOf(*type);
  }

  base::Result<std::size_t> symbolOf(unsigned char type) {
    if (type == ':') {
      auto n = readLong();
      if (!n.ok()) return n.error();
      auto text = readFull(*n);
      if (!text.ok()) return text.error();
      if (static_cast<int64_t>(symbols_.size()) >= kMarshalMaxSymbols) {
        return fail("it holds more than %d symbols", kMarshalMaxSymbols);
      }
      symbols_.push_back(*text);
      return symbols_.size() - 1;
    }
    if (type == ';') {
      auto i = readLong();
      if (!i.ok()) return i.error();
      if (*i < 0 || *i >= static_cast<int64_t>(symbols_.size())) {
        return fail("a link to symbol %d of %d", *i, static_cast<int64_t>(symbols_.size()));
      }
      return static_cast<std::size_t>(*i);
    }
    return fail("a symbol was expected, found type 0x%02x", int{type});
  }

  base::Result<std::size_t> reserve() {
    if (static_cast<int64_t>(objects_.size()) > kMarshalMaxObjects - 1) {
      return fail("it holds more than %d objects", kMarshalMaxObjects);
    }
    objects_.emplace_back();
    return objects_.size() - 1;
  }

  base::Result<Value> readValue(int depth) {
    if (depth > kMarshalMaxDepth) return fail("it nests deeper than %d levels", kMarshalMaxDepth);
    auto type = readByte();
    if (!type.ok()) return type.error();
    switch (*type) {
      case '0': return Value{};
      case 'T': return Value{true};
      case 'F': return Value{false};
      case 'i': {
        auto n = readLong();
        if (!n.ok()) return n.error();
        return Value{*n};
      }
      case '"': {
        auto slot = reserve();
        if (!slot.ok()) return slot.error();
        auto n = readLong();
        if (!n.ok()) return n.error();
        auto text = readFull(*n);
        if (!text.ok()) return text.error();
        objects_[*slot] = {Slot::kString, *text};
        return Value{*text};
      }
      case ':':
      case ';': {
        auto sym = symbolOf(*type);
        if (!sym.ok()) return sym.error();
        return Value{symbolName{*sym}};
      }
      case '@': {
        auto i = readLong();
        if (!i.ok()) return i.error();
        if (*i < 0 || *i >= static_cast<int64_t>(objects_.size()) ||
            objects_[static_cast<std::size_t>(*i)].kind == Slot::kEmpty) {
          return fail("a link to object %d that tav cannot follow", *i);
        }
        const Slot& slot = objects_[static_cast<std::size_t>(*i)];
        if (slot.kind == Slot::kVersion) return Value{gemVersion{slot.text}};
        return Value{slot.text};
      }
      case 'I': {
        auto inner = readValue(depth + 1);
        if (!inner.ok()) return inner.error();
        auto count = readLong();
        if (!count.ok()) return count.error();
        if (*count < 0) return fail("%d instance variables", *count);
        for (int64_t i = 0; i < *count; ++i) {
          auto key = readSymbol();
          if (!key.ok()) return key.error();
          auto value = readValue(depth + 1);
          if (!value.ok()) return value.error();
        }
        return inner;
      }
      case '[': {
        auto slot = reserve();
        if (!slot.ok()) return slot.error();
        auto count = readLong();
        if (!count.ok()) return count.error();
        if (*count < 0 || *count > 3) return fail("an array of %d elements inside an entry", *count);
        List list;
        for (int64_t i = 0; i < *count; ++i) {
          auto item = readValue(depth + 1);
          if (!item.ok()) return item.error();
          list.push_back(std::move(*item));
        }
        return Value{std::move(list)};
      }
      case 'U': {
        auto slot = reserve();
        if (!slot.ok()) return slot.error();
        auto cls = readSymbol();
        if (!cls.ok()) return cls.error();
        std::string_view name = view(symbols_[*cls]);
        if (name != "Gem::Version") return fail("an object of class %s", base::StripControl(name));
        auto data = readValue(depth + 1);
        if (!data.ok()) return data.error();
        auto* list = std::get_if<List>(&data->v);
        if (!list || list->empty()) return fail("a Gem::Version without its version string");
        auto* text = std::get_if<Text>(&(*list)[0].v);
        if (!text) return fail("a Gem::Version whose version is not a string");
        objects_[*slot] = {Slot::kVersion, *text};
        return Value{gemVersion{*text}};
      }
      default: return fail("a value of type 0x%02x", int{*type});
    }
  }

  base::Reader& src_;
  char buf_[kBuffer];
  std::size_t pos_ = 0, end_ = 0;
  int64_t consumed_ = 0;
  std::string arena_;          // every string and symbol read, back to back
  std::vector<Text> symbols_;  // the symbol table
  std::vector<Slot> objects_;  // the object table
};

}  // namespace

base::Result<std::vector<gemEntry>> parseMarshalSpecs(base::Reader& raw, const std::string& name) {
  return marshalReader(raw).readSpecs(name);
}

base::Result<std::vector<gemEntry>> parseSpecs(base::Reader& gz, const std::string& name) {
  specsStream unzip(gz, marshalReader::kBuffer);
  if (base::Error err = unzip.Start()) return base::Errorf("the specs index is not gzip: %w", err);
  return parseMarshalSpecs(unzip, name);
}

}  // namespace tav::ruby
