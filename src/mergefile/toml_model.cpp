// The model the "toml" driver checks its edits with: toml++'s reading of a
// text, the mutations applied to it, and the comparison of two readings.
#include <cmath>

#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

// Any failure leaves table empty and sets err. A toml::parse_error also gives the line and column
// where its source range begins, while any other exception leaves both at 0.
Decoded Decode(std::string_view text) {
  Decoded d;
  try {
    d.table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    d.err = base::Error::New(std::string(e.description()));
    d.line = static_cast<int>(e.source().begin.line);
    d.column = static_cast<int>(e.source().begin.column);
  } catch (const std::exception& e) {
    d.err = base::Error::New(e.what());
  }
  return d;
}

namespace {

// A table that holds nothing but (recursively) empty tables.
bool IsEmptyTable(const toml::node& n) {
  // A non-table, even an empty array, is never empty here, while a table with no entries is, which
  // ends the recursion: {a = {b = {}}} counts as empty, {a = []} does not.
  if (!n.is_table()) return false;
  for (const auto& [k, v] : *n.as_table()) {
    if (!IsEmptyTable(v)) return false;
  }
  return true;
}

}  // namespace

// The recursion goes as deep as toml++'s own reading of the texts went.
bool SameValues(const toml::node& a, const toml::node& b) {
  // Nodes of different types differ at once, so an integer 1 and a float 1.0 never compare equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      // Both iterate in the order of their keys: one walk pairs them.
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      auto xi = x.begin(), yi = y.begin();
      while (xi != x.end() || yi != y.end()) {
        // An exhausted side or a smaller key leaves the other side's entry unpaired. With keys {a,
        // b} against {b}, a must be an empty table, then b pairs with b.
        int order = xi == x.end() ? 1 : yi == y.end() ? -1 : (*xi).first.str().compare((*yi).first.str());
        if (order < 0) {
          if (!IsEmptyTable((*xi).second)) return false;
          ++xi;
        } else if (order > 0) {
          if (!IsEmptyTable((*yi).second)) return false;
          ++yi;
        } else {
          if (!SameValues((*xi).second, (*yi).second)) return false;
          ++xi;
          ++yi;
        }
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!SameValues(x[i], y[i])) return false;
      }
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      // Every NaN is one value; -0 is 0.
      double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return (std::isnan(x) && std::isnan(y)) || x == y;
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    // Any other type compares unequal, even to a node of the same type.
    default: return false;
  }
}

// Walks the parents of the last key and creates a missing one as an empty table, except in a
// removal, which returns there instead. A non-table on the way ends the walk, and changed still
// counts the tables made before it: a kSet of a.b.c on an empty model makes a and b.
bool ModelApply(toml::table& model, Op op, const Keys& path, const std::string& value) {
  toml::table* cur = &model;
  bool changed = false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    toml::node* n = cur->get(path[i]);
    if (n != nullptr) {
      if (!n->is_table()) return changed;
      cur = n->as_table();
      continue;
    }
    if (op == Op::kRemove) return changed;
    cur = cur->insert_or_assign(path[i], toml::table{}).first->second.as_table();
    changed = true;
  }
  const std::string& key = path.back();
  switch (op) {
    case Op::kSet: {
      const toml::node* n = cur->get(key);
      // A key that already holds value as a string is no change; any other content, of any type,
      // is replaced by the string.
      if (n != nullptr && n->is_string() && n->as_string()->get() == value) return changed;
      cur->insert_or_assign(key, value);
      return true;
    }
    case Op::kEnsure:
      // A key that exists, of any type, satisfies the ensure.
      if (cur->contains(key)) return changed;
      cur->insert_or_assign(key, toml::table{});
      return true;
    case Op::kRemove: return cur->erase(key) > 0 || changed;
    case Op::kAppend: {
      toml::node* n = cur->get(key);
      if (n != nullptr && n->is_array()) {
        toml::array& list = *n->as_array();
        for (const toml::node& e : list) {
          // An append adds a string only once: appending the same value again leaves the array as
          // it was.
          if (e.is_string() && e.as_string()->get() == value) return changed;
        }
        list.push_back(value);
        return true;
      }
      // A missing key, or one that holds no array, becomes a one-element array of value.
      toml::array list;
      list.push_back(value);
      cur->insert_or_assign(key, std::move(list));
      return true;
    }
    default: return changed;
  }
}

}  // namespace tav::mergefile::toml_internal
