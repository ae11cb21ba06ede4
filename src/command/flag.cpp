/*
 * Defines typed flag values, flag registration, the parsing of command-line words into flag values
 * and positionals, a one-record CSV reader and writer used by list flags, and help text for flag
 * lists. FlagSet::VarP owns each Flag through a shared_ptr in flags_ and indexes it by raw pointer
 * in by_name_ and by_short_. The typed helpers assign the default into the caller's variable
 * before VarP records it as DefValue. Values write through pointers into caller variables, so
 * those must outlive the set. FlagScope searches several sets in order so nearer ones shadow outer
 * ones. ParseFlags routes each flag word to ParseLong or ParseShort, and both set values through
 * SetFlagValue, which also marks Changed.
 */
#include "command/flag.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "command/internal.h"

namespace tav::command {

namespace {

// Registration mistakes are programming errors found by the first test that
// builds the tree.
[[noreturn]] void Fatal(const std::string& message) {
  // Writes the message to stderr and aborts the process. It never returns.
  std::fprintf(stderr, "command: %s\n", message.c_str());
  std::abort();
}

// Maps 0-9, a-z and A-Z to 0..35. Any other character gives 99, which is at least as large as
// every base ParseInt uses, so it is rejected as a syntax error.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Go's strconv.ParseInt(s, 0, 64) followed by a range check against
// [min, max]: base prefixes 0x, 0o, 0b and a leading 0 for octal;
// underscores only between digits of a prefixed number.
base::Error ParseInt(const std::string& s, int64_t min, int64_t max, int64_t* out) {
  auto syntax = [&] { return base::Errorf("strconv.ParseInt: parsing %q: invalid syntax", s); };
  auto range = [&] { return base::Errorf("strconv.ParseInt: parsing %q: value out of range", s); };
  std::string_view t = s;
  bool neg = false;
  // Strips an optional sign. Only the magnitude is accumulated below, and the sign is applied at
  // the end.
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return syntax();
  int base = 10;
  bool prefixed = false;
  // OR-ing with 0x20 lowercases a letter, so "0X1f" and "0x1f" both select base 16. A leading 0
  // followed by anything else selects octal and drops only that 0: "017" gives 15, while "09"
  // fails because 9 >= 8. A lone "0" has size 1 and stays base 10.
  if (t.size() >= 2 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x')
      base = 16, t.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, t.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, t.remove_prefix(2), prefixed = true;
    else
      base = 8, t.remove_prefix(1), prefixed = true;
  }
  // A bare prefix such as "0x" or "-0b" leaves no digits and is a syntax error.
  if (t.empty()) return syntax();
  // Underscores: allowed with a prefix, each between two digits (or after the prefix).
  bool saw_digit = prefixed;  // the prefix counts as a digit for the rule
  bool last_underscore = false;
  // The magnitude bound is 2^63 for negatives, so the minimum int64 is reachable, and 2^63-1
  // otherwise.
  uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                       : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  bool overflow = false;
  for (char c : t) {
    if (c == '_') {
      if (!prefixed || !saw_digit || last_underscore) return syntax();
      last_underscore = true;
      continue;
    }
    int d = DigitValue(c);
    if (d >= base) return syntax();
    last_underscore = false;
    saw_digit = true;
    // v*base+d exceeds limit exactly when v > (limit-d)/base in integer division. For base 10 with
    // limit 9223372036854775807, v=922337203685477580 overflows on d=8, since (limit-8)/10 is
    // 922337203685477579, but not on d=7. The loop keeps scanning after an overflow so that a
    // later bad digit still reports syntax rather than range.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      v = limit;
    } else if (!overflow) {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (last_underscore) return syntax();
  if (overflow) return range();
  int64_t r =
      neg ? (v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v)) : static_cast<int64_t>(v);
  // This checks the bounds of the target type. "3000000000" parses within int64 but fails here for
  // an int flag.
  if (r < min || r > max) return range();
  *out = r;
  return {};
}

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  // Assigns the text unchanged, so Set on a string flag never fails.
  base::Error Set(const std::string& text) override {
    *p_ = text;
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(const std::string& text) override {
    auto v = base::ParseBool(text);
    if (!v) return base::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text);
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  // Reporting a bool flag makes VarP give it NoOptDefVal "true", so "--verbose" alone sets it and
  // does not take the next word as its value.
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue : public Value {
 public:
  // The type name is passed in so int and int64 flags report "int" and "int64", which
  // IsZeroDefault and Placeholder compare against.
  IntValue(T* p, std::string type) : p_(p), type_(std::move(type)) {}
  base::Error Set(const std::string& text) override {
    int64_t v;
    if (base::Error err = ParseInt(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), &v)) {
      return err;
    }
    *p_ = static_cast<T>(v);
    return {};
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return type_; }

 private:
  T* p_;
  std::string type_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Error Set(const std::string& text) override {
    auto d = base::ParseDuration(text);
    if (!d.ok()) return d.error();
    *p_ = *d;
    return {};
  }
  // IsZeroDefault accepts either "0" or "0s" as this type's zero default.
  std::string String() const override { return base::FormatDuration(*p_); }
  std::string Type() const override { return "duration"; }

 private:
  base::Duration* p_;
};

// A list flag: the first Set replaces the default, later ones append.
class ListValue : public Value {
 public:
  // csv true treats each value as one CSV record ("strings"); false keeps the text whole
  // ("stringArray"). For example, with default {"d"}, "--scope=x,y" then "--scope=z" gives
  // {"x","y","z"}.
  ListValue(std::vector<std::string>* p, bool csv) : p_(p), csv_(csv) {}
  base::Error Set(const std::string& text) override {
    std::vector<std::string> items;
    if (csv_) {
      if (base::Error err = internal::ReadCSVRecord(text, &items)) return err;
    } else {
      items.push_back(text);
    }
    // set_ belongs to this Value, so only its first successful Set clears the default.
    if (!set_) p_->clear();
    set_ = true;
    p_->insert(p_->end(), items.begin(), items.end());
    return {};
  }
  // An empty list prints as "[]", which IsZeroDefault treats as the zero default.
  std::string String() const override { return "[" + internal::WriteCSVRecord(*p_) + "]"; }
  std::string Type() const override { return csv_ ? "strings" : "stringArray"; }

 private:
  std::vector<std::string>* p_;
  bool csv_;
  bool set_ = false;
};

}  // namespace

Flag* FlagSet::Var(std::shared_ptr<Value> value, const std::string& name, const std::string& usage) {
  return VarP(std::move(value), name, 0, usage);
}

// Aborts on a null value, on an empty name, on a name starting with '-' or containing '=', and on
// a name or shorthand already used in this set. Clashes with other sets are not checked here;
// FlagScope resolves them by order.
Flag* FlagSet::VarP(std::shared_ptr<Value> value, const std::string& name, char shorthand, const std::string& usage) {
  if (!value) Fatal("flag " + name + " has no value");
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) Fatal("bad flag name \"" + name + "\"");
  if (by_name_.count(name)) Fatal("flag redefined: " + name);
  if (shorthand != 0) {
    if (shorthand == '-' || shorthand == '=') Fatal(std::string("bad shorthand for flag ") + name);
    if (by_short_.count(shorthand)) {
      Fatal(std::string("unable to redefine '") + shorthand + "' shorthand: it is already used for " +
            by_short_[shorthand]->Name);
    }
  }
  auto flag = std::make_shared<Flag>();
  flag->Name = name;
  flag->Shorthand = shorthand;
  flag->Usage = usage;
  // DefValue is read from the value at registration, so each typed helper must store its default
  // into *p before calling VarP.
  flag->DefValue = value->String();
  if (value->IsBoolFlag()) flag->NoOptDefVal = "true";
  flag->Value = std::move(value);
  // The maps hold raw pointers whose owner is the shared_ptr in flags_. Every Flag* handed out
  // stays valid for the life of the set.
  by_name_[name] = flag.get();
  if (shorthand != 0) by_short_[shorthand] = flag.get();
  flags_.push_back(flag);
  return flag.get();
}

Flag* FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  return StringVarP(p, name, 0, def, usage);
}
Flag* FlagSet::StringVarP(std::string* p, const std::string& name, char shorthand, const std::string& def,
                          const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<StringValue>(p), name, shorthand, usage);
}
Flag* FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  return BoolVarP(p, name, 0, def, usage);
}
Flag* FlagSet::BoolVarP(bool* p, const std::string& name, char shorthand, bool def, const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<BoolValue>(p), name, shorthand, usage);
}
Flag* FlagSet::IntVar(int* p, const std::string& name, int def, const std::string& usage) {
  return IntVarP(p, name, 0, def, usage);
}
Flag* FlagSet::IntVarP(int* p, const std::string& name, char shorthand, int def, const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<IntValue<int>>(p, "int"), name, shorthand, usage);
}
Flag* FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  return Int64VarP(p, name, 0, def, usage);
}
Flag* FlagSet::Int64VarP(int64_t* p, const std::string& name, char shorthand, int64_t def, const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<IntValue<int64_t>>(p, "int64"), name, shorthand, usage);
}
Flag* FlagSet::DurationVar(base::Duration* p, const std::string& name, base::Duration def, const std::string& usage) {
  return DurationVarP(p, name, 0, def, usage);
}
Flag* FlagSet::DurationVarP(base::Duration* p, const std::string& name, char shorthand, base::Duration def,
                            const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<DurationValue>(p), name, shorthand, usage);
}
Flag* FlagSet::StringSliceVar(std::vector<std::string>* p, const std::string& name, const std::vector<std::string>& def,
                              const std::string& usage) {
  return StringSliceVarP(p, name, 0, def, usage);
}
Flag* FlagSet::StringSliceVarP(std::vector<std::string>* p, const std::string& name, char shorthand,
                               const std::vector<std::string>& def, const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<ListValue>(p, true), name, shorthand, usage);
}
Flag* FlagSet::StringArrayVar(std::vector<std::string>* p, const std::string& name, const std::vector<std::string>& def,
                              const std::string& usage) {
  return StringArrayVarP(p, name, 0, def, usage);
}
Flag* FlagSet::StringArrayVarP(std::vector<std::string>* p, const std::string& name, char shorthand,
                               const std::vector<std::string>& def, const std::string& usage) {
  *p = def;
  return VarP(std::make_shared<ListValue>(p, false), name, shorthand, usage);
}

// A string_view cannot search this map directly, so the name is copied into a std::string.
Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  return it == by_name_.end() ? nullptr : it->second;
}

Flag* FlagSet::ShorthandLookup(char c) const {
  auto it = by_short_.find(c);
  return it == by_short_.end() ? nullptr : it->second;
}

// An unknown name counts as not changed.
bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->Changed;
}

// Going through SetFlagValue marks the flag Changed and wraps parse errors the same way as the
// command line does.
base::Error FlagSet::Set(std::string_view name, const std::string& value) {
  Flag* f = Lookup(name);
  if (!f) return base::Errorf("no such flag -%s", name);
  return internal::SetFlagValue(*f, value);
}

namespace internal {

// The first set in sets_ that defines the name wins, so a nearer set shadows an outer flag of the
// same name.
Flag* FlagScope::Lookup(std::string_view name) const {
  for (const FlagSet* s : sets_) {
    if (Flag* f = s->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* FlagScope::ShorthandLookup(char c) const {
  for (const FlagSet* s : sets_) {
    if (Flag* f = s->ShorthandLookup(c)) {
      // A flag hidden by a nearer one of the same name is not reachable by its letter either.
      if (Lookup(f->Name) == f) return f;
    }
  }
  return nullptr;
}

// Each name appears once, as its nearest definition, in the order of the sets.
std::vector<Flag*> FlagScope::All() const {
  std::vector<Flag*> out;
  for (const FlagSet* s : sets_) {
    for (const auto& f : s->All()) {
      if (Lookup(f->Name) == f.get()) out.push_back(f.get());
    }
  }
  return out;
}

// On failure the flag is named in both forms, e.g. "-o, --output". Changed is set only after a
// successful Set.
base::Error SetFlagValue(Flag& flag, const std::string& text) {
  if (base::Error err = flag.Value->Set(text)) {
    std::string name = flag.Shorthand != 0 ? base::Sprintf("-%c, --%s", flag.Shorthand, flag.Name) : "--" + flag.Name;
    return base::Errorf("invalid argument %q for %q flag: %w", text, name, err);
  }
  flag.Changed = true;
  return {};
}

namespace {

// *i indexes the next unread word. It advances only when the flag needs a value and none came
// after '='. "---x" and "--=x" are rejected before any lookup.
base::Error ParseLong(const FlagScope& scope, const std::string& s, const std::vector<std::string>& args,
                      std::size_t* i) {
  std::string_view name = std::string_view(s).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", s);
  std::size_t eq = name.find('=');
  std::string_view fname = name.substr(0, eq);
  Flag* flag = scope.Lookup(fname);
  if (!flag) return base::Errorf("unknown flag: --%s", fname);
  std::string value;
  if (eq != std::string_view::npos) {
    // An empty value after '=' still goes to Set, where the value type decides whether it is
    // valid.
    value = std::string(name.substr(eq + 1));  // --flag=value, --flag=
  } else if (!flag->NoOptDefVal.empty()) {
    value = flag->NoOptDefVal;  // --switch
  } else if (*i < args.size()) {
    value = args[(*i)++];  // --flag value
  } else {
    return base::Errorf("flag needs an argument: %s", s);
  }
  return SetFlagValue(*flag, value);
}

// Letters are handled left to right. A switch uses one letter and goes on with the rest, so "-vo
// json" sets verbose and then takes output's value from the next word. A letter that needs a value
// takes the rest of the word if there is any: "-ojson".
base::Error ParseShort(const FlagScope& scope, const std::string& s, const std::vector<std::string>& args,
                       std::size_t* i) {
  std::string_view shorthands = std::string_view(s).substr(1);
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* flag = scope.ShorthandLookup(c);
    if (!flag) return base::Errorf("unknown shorthand flag: %q in -%s", c, shorthands);
    std::string value;
    std::string_view rest = shorthands.substr(1);
    if (!rest.empty() && rest[0] == '=') {
      value = std::string(rest.substr(1));  // -f=value, -f=
      rest = {};
    } else if (!flag->NoOptDefVal.empty()) {
      value = flag->NoOptDefVal;  // -v, and -vx goes on with x
    } else if (!rest.empty()) {
      value = std::string(rest);  // -fvalue
      rest = {};
    } else if (*i < args.size()) {
      value = args[(*i)++];  // -f value
    } else {
      return base::Errorf("flag needs an argument: %q in -%s", c, shorthands);
    }
    if (base::Error err = SetFlagValue(*flag, value)) return err;
    shorthands = rest;
  }
  return {};
}

}  // namespace

// Words shorter than two characters or not starting with '-' are positionals, so "-" alone is one.
// "--" ends flag parsing: the count of positionals before it goes to ArgsLenAtDash, and the
// remaining words are appended unchanged. The first flag error stops the walk and is returned,
// leaving Positionals only partly filled.
base::Error ParseFlags(const FlagScope& scope, const std::vector<std::string>& args, ParsedArgs* out) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i++];
    if (s.size() < 2 || s[0] != '-') {
      out->Positionals.push_back(s);
      continue;
    }
    if (s == "--") {
      out->ArgsLenAtDash = static_cast<int>(out->Positionals.size());
      out->Positionals.insert(out->Positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    base::Error err = s[1] == '-' ? ParseLong(scope, s, args, &i) : ParseShort(scope, s, args, &i);
    if (err) return err;
  }
  return {};
}

// Reads only the first record of the text into a cleared out. Empty text gives zero fields rather
// than one empty field. Example: a,"b""c", gives {"a", "b\"c", ""}; the doubled quote becomes one
// quote, and the trailing comma adds an empty last field.
base::Error ReadCSVRecord(std::string_view text, std::vector<std::string>* out) {
  out->clear();
  if (text.empty()) return {};
  auto fail = [](std::size_t col, std::string_view what) {
    return base::Errorf("parse error on line 1, column %d: %s", col, what);
  };
  std::size_t pos = 0;
  for (;;) {
    std::string field;
    if (pos < text.size() && text[pos] == '"') {
      // Quoted field: "" is one quote; the closing quote is followed by a comma or the end.
      ++pos;
      for (;;) {
        std::size_t q = text.find('"', pos);
        // Columns are reported 1-based. size()+1 points just past the end of the text.
        if (q == std::string_view::npos) return fail(text.size() + 1, "extraneous or missing \" in quoted-field");
        field.append(text.substr(pos, q - pos));
        pos = q + 1;
        if (pos < text.size() && text[pos] == '"') {
          field.push_back('"');
          ++pos;
          continue;
        }
        // After a closing quote only a comma, a line break or the end may follow. Anything else is
        // an error at that column.
        if (pos == text.size() || text[pos] == ',' || text[pos] == '\n' || text[pos] == '\r') break;
        return fail(pos, "extraneous or missing \" in quoted-field");
      }
    } else {
      // An unquoted field runs to the next comma or newline. A '\r' just before the newline is
      // removed at the step below.
      std::size_t end = text.find_first_of(",\n", pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(pos, end - pos);
      if (std::size_t q = raw.find('"'); q != std::string_view::npos) {
        return fail(pos + q + 1, "bare \" in non-quoted-field");
      }
      field.assign(raw);
      pos = end;
      if (!field.empty() && field.back() == '\r' && pos < text.size() && text[pos] == '\n') field.pop_back();
    }
    out->push_back(std::move(field));
    // Skips a '\r' that followed a quoted field, so "\r\n" ends the record the same way "\n" does.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    // The record ends at the end of the text or of its first line.
    if (pos >= text.size() || text[pos] == '\n') return {};
    ++pos;  // the comma
  }
}

std::string WriteCSVRecord(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string& f = fields[i];
    // A field is quoted when it contains a comma, quote, CR or LF, starts with a space or tab, or
    // equals the two characters backslash-dot. Inside quotes each quote is doubled. Example: {"a",
    // "b,c"} becomes a,"b,c".
    bool quote =
        f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos || (!f.empty() && (f[0] == ' ' || f[0] == '\t'));
    if (!quote) {
      out += f;
      continue;
    }
    out.push_back('"');
    for (char c : f) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

namespace {

// Whether the default is the zero value of its type, which help leaves out.
bool IsZeroDefault(const Flag& flag) {
  // Compares by type name. Types not listed fall back to a generic set of zero-looking strings.
  const std::string type = flag.Value->Type();
  const std::string& d = flag.DefValue;
  if (type == "bool") return d == "false";
  if (type == "duration") return d == "0" || d == "0s";
  if (type == "int" || type == "int64") return d == "0";
  if (type == "string") return d.empty();
  if (type == "strings" || type == "stringArray") return d == "[]";
  return d.empty() || d == "false" || d == "0" || d == "<nil>";
}

// Bool flags get no placeholder, and int64 is shown as "int".
std::string Placeholder(const Flag& flag) {
  const std::string type = flag.Value->Type();
  if (type == "bool") return "";
  if (type == "int64") return "int";
  return type;
}

}  // namespace

// The vector is taken by value and sorted by name. A first pass builds each left column and finds
// the widest. A second pass pads every left column to width+3 and indents continuation lines of
// the usage to the same column. Example: if the widest is "  -o, --output string" (21 characters),
// every usage starts after 24 characters.
std::string FlagUsages(std::vector<Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  std::vector<std::pair<std::string, std::string>> lines;  // left column, usage
  std::size_t width = 0;
  for (const Flag* f : flags) {
    if (f->Hidden) continue;
    // Without a shorthand, six spaces stand in for "  -x, " so long names line up.
    std::string left = f->Shorthand != 0 ? base::Sprintf("  -%c, --%s", f->Shorthand, f->Name) : "      --" + f->Name;
    std::string placeholder = Placeholder(*f);
    if (!placeholder.empty()) left += " " + placeholder;
    // NoOptDefVal is shown as [=value] unless it is the plain "true" of a bool switch.
    if (!f->NoOptDefVal.empty() && !(f->Value->IsBoolFlag() && f->NoOptDefVal == "true")) {
      left += f->Value->Type() == "string" ? base::Sprintf("[=%q]", f->NoOptDefVal) : "[=" + f->NoOptDefVal + "]";
    }
    std::string usage = f->Usage;
    // The default is shown only when it is not the zero value of the type. String defaults are
    // quoted with %q.
    if (!IsZeroDefault(*f)) {
      usage +=
          f->Value->Type() == "string" ? base::Sprintf(" (default %q)", f->DefValue) : " (default " + f->DefValue + ")";
    }
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(usage));
  }
  std::string out;
  const std::string indent = "\n" + std::string(width + 3, ' ');
  for (auto& [left, usage] : lines) {
    out += left + std::string(width + 3 - left.size(), ' ') + base::ReplaceAll(usage, "\n", indent) + "\n";
  }
  return out;
}

// True for "strings", "stringArray" and any type name containing "Slice" or "Array". Completion
// keeps offering such flags after they are set.
bool IsRepeatable(const Flag& flag) {
  std::string t = flag.Value->Type();
  return t == "strings" || t.find("Slice") != std::string::npos || t.find("Array") != std::string::npos;
}

}  // namespace internal

}  // namespace tav::command
