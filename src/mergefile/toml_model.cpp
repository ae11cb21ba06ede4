// The model the "toml" driver checks its edits with: the flat model of what
// a text means, which the strict reader makes and toml++'s reading can be
// turned into; the mutations applied to it, and the comparison of two.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "mergefile/splice.h"
#include "mergefile/toml_internal.h"

namespace tav::mergefile::toml_internal {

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

uint64_t FloatKey(double d) {
  if (std::isnan(d)) return 0x7FF8000000000000ULL;
  if (d == 0) d = 0;
  uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

std::string DateKey(const toml::date* date, const toml::time* time, const toml::time_offset* offset) {
  // A tag, then the fields' bytes: at most 14, within the string's own room.
  char key[16];
  std::size_t n = 0;
  key[n++] = date == nullptr ? 't' : time == nullptr ? 'd' : offset == nullptr ? 'l' : 'o';
  auto put = [&key, &n](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) key[n++] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  if (date != nullptr) {
    put(date->year, 2);
    put(date->month, 1);
    put(date->day, 1);
  }
  if (time != nullptr) {
    put(time->hour, 1);
    put(time->minute, 1);
    put(time->second, 1);
    put(time->nanosecond, 4);
  }
  if (offset != nullptr) put(static_cast<uint16_t>(offset->minutes), 2);
  return std::string(key, n);
}

// ---- The flat model ----

TModel::TModel() {
  TNode root;
  root.flags = TNode::kLazy;
  root.val_len = 1;
  nodes.push_back(root);
  slots_.assign(64, TNode::kNone);
}

void TModel::Reserve(std::size_t n) {
  n += n / 8 + 64;  // tables that dotted keys and headers make on the way
  // Room for half of them in the hash, at most three quarters full: the
  // children of tables that are entered once stay out of it. FitHash gives
  // back what they did not take.
  std::size_t want = slots_.size();
  while (want * 3 < n * 2) want *= 2;
  Reserve(TRoom{n, want, 0});
}

void TModel::FitHash() {
  std::size_t want = 64;
  while (want * 3 < (used_ + 1) * 4) want *= 2;
  if (want >= slots_.size()) return;
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(want, TNode::kNone);
  for (uint64_t s : old) {
    if (static_cast<uint32_t>(s) != TNode::kNone) Place(s);
  }
}

void TModel::Reserve(const TRoom& room) {
  nodes.reserve(room.nodes);
  arena_.reserve(room.arena);
  std::size_t want = slots_.size();
  while (want < room.slots) want *= 2;
  if (want > slots_.size()) {
    slots_.assign(want, TNode::kNone);
    used_ = 0;
    for (uint32_t i = 1; i < nodes.size(); ++i) {
      if (!(nodes[nodes[i].parent].flags & TNode::kLazy)) Insert(i);
    }
  }
}

uint64_t TModel::Hash(uint32_t parent, const TKey& key) {
  uint64_t h = 1469598103934665603ULL;
  if (key.is_index) {
    h ^= key.index + 0x9E3779B97F4A7C15ULL;
    h *= 1099511628211ULL;
  } else {
    for (unsigned char c : key.name) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  }
  h ^= parent * 0x9E3779B97F4A7C15ULL;
  h ^= h >> 29;
  return h * 0xBF58476D1CE4E5B9ULL;
}

TKey TModel::KeyOf(const TNode& n) const {
  if (n.flags & TNode::kKeyIsIndex) return TKey{{}, n.key_off, true};
  std::string_view from = (n.flags & TNode::kKeyInArena) ? std::string_view(arena_) : text_;
  return TKey{from.substr(n.key_off, n.key_len), 0, false};
}

std::string_view TModel::Str(const TNode& n) const {
  std::string_view from = (n.flags & TNode::kValueInArena) ? std::string_view(arena_) : text_;
  return from.substr(n.val_off, n.val_len);
}

std::string_view TModel::Arena(std::string_view s) {
  std::size_t off = arena_.size();
  arena_.append(s);
  return std::string_view(arena_).substr(off, s.size());
}

void TModel::SetStr(TNode& n, std::string_view s, bool in_arena) {
  std::string_view from = in_arena ? std::string_view(arena_) : text_;
  n.val_off = static_cast<uint32_t>(s.data() - from.data());
  n.val_len = static_cast<uint32_t>(s.size());
  if (in_arena) n.flags |= TNode::kValueInArena;
}

void TModel::SetInt(TNode& n, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  n.val_off = static_cast<uint32_t>(u >> 32);
  n.val_len = static_cast<uint32_t>(u);
}

uint32_t TModel::Find(uint32_t parent, const TKey& key) {
  const TNode& p = nodes[parent];
  if (!(p.flags & TNode::kHasChildren)) return TNode::kNone;
  if (p.flags & TNode::kLazy) {
    // A few nodes in a row: looked through, as they lie in memory.
    constexpr uint32_t kLookThrough = 16;
    if (p.val_len - parent - 1 <= kLookThrough) {
      for (uint32_t i = parent + 1; i < p.val_len; ++i) {
        const TNode& n = nodes[i];
        if (n.parent == parent && !(n.flags & TNode::kDead) && KeyIs(n, key)) return i;
      }
      return TNode::kNone;
    }
    Index(parent);
  }
  std::size_t mask = slots_.size() - 1;
  auto tag = static_cast<uint32_t>(Hash(parent, key) >> 32);
  for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    auto at = static_cast<uint32_t>(s);
    if (at == TNode::kNone) return TNode::kNone;
    if (static_cast<uint32_t>(s >> 32) != tag) continue;
    const TNode& n = nodes[at];
    if (n.parent == parent && !(n.flags & TNode::kDead) && KeyIs(n, key)) return at;
  }
}

void TModel::Insert(uint32_t node) {
  if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
  auto tag = static_cast<uint32_t>(Hash(nodes[node].parent, KeyOf(nodes[node])) >> 32);
  Place((uint64_t{tag} << 32) | node);
  ++used_;
}

void TModel::Index(uint32_t table) {
  uint32_t end = nodes[table].val_len;
  nodes[table].flags &= ~TNode::kLazy;
  for (uint32_t i = table + 1; i < end; ++i) {
    if (nodes[i].parent == table) Insert(i);
  }
}

void TModel::Place(uint64_t slot) {
  std::size_t mask = slots_.size() - 1;
  std::size_t i = (slot >> 32) & mask;
  while (static_cast<uint32_t>(slots_[i]) != TNode::kNone) i = (i + 1) & mask;
  slots_[i] = slot;
}

void TModel::Grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), TNode::kNone);
  for (uint64_t s : old) {
    if (static_cast<uint32_t>(s) != TNode::kNone) Place(s);
  }
}

uint32_t TModel::Add(uint32_t parent, const TKey& key, TNode::Kind kind) {
  TNode n;
  n.parent = parent;
  n.kind = kind;
  if (key.is_index) {
    n.key_off = key.index;
    n.flags = TNode::kKeyIsIndex;
  } else {
    bool in_text = !text_.empty() && key.name.data() >= text_.data() &&
                   key.name.data() + key.name.size() <= text_.data() + text_.size();
    bool in_arena = !in_text && !arena_.empty() && key.name.data() >= arena_.data() &&
                    key.name.data() + key.name.size() <= arena_.data() + arena_.size();
    std::string_view name = in_text || in_arena ? key.name : Arena(key.name);
    std::string_view from = in_text ? text_ : std::string_view(arena_);
    n.key_off = static_cast<uint32_t>(name.data() - from.data());
    n.key_len = static_cast<uint32_t>(name.size());
    if (!in_text) n.flags = TNode::kKeyInArena;
  }
  auto idx = static_cast<uint32_t>(nodes.size());
  if (kind == TNode::kTable) {
    n.flags |= TNode::kLazy;
    n.val_len = idx + 1;
  }
  nodes.push_back(n);
  TNode& p = nodes[parent];
  p.flags |= TNode::kHasChildren;
  if (p.flags & TNode::kLazy) {
    p.val_len = idx + 1;
  } else {
    Insert(idx);
  }
  return idx;
}

void TModel::Kill(uint32_t node) { nodes[node].flags |= TNode::kDead; }

bool TModel::Apply(Op op, const Keys& path, const std::string& value) {
  uint32_t cur = 0;
  bool changed = false;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    uint32_t n = Find(cur, TKey{path[i]});
    if (n != TNode::kNone) {
      if (nodes[n].kind != TNode::kTable) return changed;
      cur = n;
      continue;
    }
    if (op == Op::kRemove) return changed;
    cur = Add(cur, TKey{path[i]}, TNode::kTable);
    changed = true;
  }
  TKey key{path.back()};
  uint32_t n = Find(cur, key);
  auto add_string = [&](uint32_t parent, const TKey& k) {
    uint32_t s = Add(parent, k, TNode::kString);
    std::string_view v = Arena(value);
    SetStr(nodes[s], v, true);
  };
  switch (op) {
    case Op::kSet:
      if (n != TNode::kNone && nodes[n].kind == TNode::kString && Str(nodes[n]) == value) return changed;
      if (n != TNode::kNone) Kill(n);
      add_string(cur, key);
      return true;
    case Op::kEnsure:
      if (n != TNode::kNone) return changed;
      Add(cur, key, TNode::kTable);
      return true;
    case Op::kRemove:
      if (n == TNode::kNone) return changed;
      Kill(n);
      return true;
    case Op::kAppend: {
      if (n != TNode::kNone && nodes[n].kind == TNode::kArray) {
        uint32_t len = nodes[n].val_len;
        for (uint32_t i = 0; i < len; ++i) {
          uint32_t e = Find(n, TKey{{}, i, true});
          if (e != TNode::kNone && nodes[e].kind == TNode::kString && Str(nodes[e]) == value) return changed;
        }
        add_string(n, TKey{{}, len, true});
        nodes[n].val_len = len + 1;
        return true;
      }
      if (n != TNode::kNone) Kill(n);
      uint32_t list = Add(cur, key, TNode::kArray);
      nodes[list].val_len = 1;
      add_string(list, TKey{{}, 0, true});
      return true;
    }
    default: return changed;
  }
}

bool TModel::SectionsOn(const Keys& path, std::vector<uint32_t>& at) {
  at.clear();
  uint32_t cur = 0;
  for (const std::string& part : path) {
    uint32_t n = Find(cur, TKey{part});
    if (n == TNode::kNone || nodes[n].kind != TNode::kTable) {
      if (n != TNode::kNone && nodes[n].kind == TNode::kArray && nodes[n].def == TNode::kArrayOfTables) return false;
      std::sort(at.begin(), at.end());
      return true;
    }
    if (nodes[n].def == TNode::kHeader) at.push_back(nodes[n].val_off);
    cur = n;
  }
  // The tables below the path's own, parents before children.
  std::vector<bool> below(nodes.size(), false);
  below[cur] = true;
  for (std::size_t i = cur + 1; i < nodes.size(); ++i) {
    const TNode& n = nodes[i];
    below[i] = below[n.parent] && !(n.flags & TNode::kDead);
    if (below[i] && n.kind == TNode::kTable && n.def == TNode::kHeader) at.push_back(n.val_off);
  }
  std::sort(at.begin(), at.end());
  return true;
}

void TModel::KeepKey(uint32_t node, std::size_t start, std::size_t end) {
  TNode& n = nodes[node];
  if ((n.flags & (TNode::kKeyIsIndex | TNode::kKeyInArena)) || n.key_off >= end ||
      n.key_off + std::size_t{n.key_len} <= start) {
    return;
  }
  std::string_view kept = Arena(text_.substr(n.key_off, n.key_len));
  n.key_off = static_cast<uint32_t>(kept.data() - arena_.data());
  n.flags |= TNode::kKeyInArena;
}

void TModel::DropIndex() {
  std::vector<uint64_t>().swap(slots_);
  used_ = 0;
}

void TModel::TrimArena() { arena_.shrink_to_fit(); }

void TModel::MoveTo(std::string_view old_text, std::string_view new_text) {
  std::size_t start = SharedStart(old_text, new_text);
  std::size_t end = SharedEnd(old_text, new_text, std::min(old_text.size(), new_text.size()) - start);
  std::size_t tail = old_text.size() - end;  // where the shared end begins in old_text
  auto delta = static_cast<int64_t>(new_text.size()) - static_cast<int64_t>(old_text.size());
  // Where the range [off, off + len) of old_text lies in new_text, or in the arena.
  auto move = [&](uint32_t& off, uint32_t len, TNode& n, uint8_t arena_flag) {
    if (off + std::size_t{len} <= start) return;
    if (off >= tail) {
      off = static_cast<uint32_t>(off + delta);
      return;
    }
    std::string_view kept = Arena(old_text.substr(off, len));
    off = static_cast<uint32_t>(kept.data() - arena_.data());
    n.flags |= arena_flag;
  };
  for (TNode& n : nodes) {
    if (!(n.flags & (TNode::kKeyIsIndex | TNode::kKeyInArena))) {
      move(n.key_off, n.key_len, n, TNode::kKeyInArena);
    }
    if ((n.kind == TNode::kString || n.kind == TNode::kOther) && !(n.flags & TNode::kValueInArena)) {
      move(n.val_off, n.val_len, n, TNode::kValueInArena);
    }
  }
  text_ = new_text;
}

bool TModel::Untouched(std::size_t start, std::size_t end, uint32_t except) const {
  auto hit = [start, end](uint32_t off, uint32_t len) { return off < end && off + std::size_t{len} > start; };
  // Whether node i is except, below it, dead or below a dead node.
  auto gone = [this, except](uint32_t i) {
    for (; i != TNode::kNone; i = nodes[i].parent) {
      if (i == except || (nodes[i].flags & TNode::kDead)) return true;
    }
    return false;
  };
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    const TNode& n = nodes[i];
    bool in = !(n.flags & (TNode::kKeyIsIndex | TNode::kKeyInArena)) && hit(n.key_off, n.key_len);
    if (n.kind == TNode::kTable && n.def == TNode::kHeader) {
      in = in || hit(n.val_off, 1);
    } else if ((n.kind == TNode::kString || n.kind == TNode::kOther) && !(n.flags & TNode::kValueInArena)) {
      in = in || hit(n.val_off, n.val_len);
    }
    if (in && !gone(i)) return false;
  }
  return true;
}

bool TModel::MoveAlong(std::size_t start, std::size_t end, std::size_t len, uint32_t except) {
  if (!Untouched(start, end, except)) return false;
  // Modulo 2^32, as the offsets are kept.
  const auto delta = static_cast<uint32_t>(len - (end - start));
  // The ranges in the bytes (of except and below it, and of dead nodes) go
  // to where they started: no range is left past the new text's end.
  auto move = [start, end, delta](uint32_t& off) {
    if (off >= end) {
      off += delta;
    } else if (off >= start) {
      off = static_cast<uint32_t>(start);
    }
  };
  // Header offsets, and the keys and values in the text.
  for (TNode& n : nodes) {
    if (!(n.flags & (TNode::kKeyIsIndex | TNode::kKeyInArena))) move(n.key_off);
    if (n.kind == TNode::kTable && n.def == TNode::kHeader) {
      move(n.val_off);
    } else if ((n.kind == TNode::kString || n.kind == TNode::kOther) && !(n.flags & TNode::kValueInArena)) {
      move(n.val_off);
    }
  }
  return true;
}

bool TModel::SameValues(TModel& other, bool tables) {
  // Each live node of this model is looked up in the other under the node
  // its parent was found as; every value must be found, and be all the
  // other holds. Where a table or an array was found is kept in its
  // val_off, which the comparison no longer needs once made.
  DropIndex();
  std::vector<bool> live(nodes.size(), false);
  auto found = [this](uint32_t i) { return nodes[i].val_off; };
  nodes[0].val_off = 0;
  live[0] = true;
  std::size_t values = 0;
  std::size_t delta = 0;  // modulo 2^64
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    const TNode& n = nodes[i];
    live[i] = !(n.flags & TNode::kDead) && live[n.parent];
    if (!live[i]) continue;
    bool is_value = n.kind != TNode::kTable;
    bool container = n.kind == TNode::kTable || n.kind == TNode::kArray;
    uint32_t p = found(n.parent);
    // The other model was mostly read from the same text: its node at the
    // same distance as the last one found is tried first.
    uint32_t o = TNode::kNone;
    if (p != TNode::kNone) {
      TKey key = KeyOf(n);
      std::size_t guess = i + delta;
      if (guess < other.nodes.size() && other.nodes[guess].parent == p && !(other.nodes[guess].flags & TNode::kDead) &&
          other.KeyIs(other.nodes[guess], key)) {
        o = static_cast<uint32_t>(guess);
      } else {
        o = other.Find(p, key);
      }
    }
    if (o == TNode::kNone) {
      if (is_value || tables) return false;
      nodes[i].val_off = TNode::kNone;
      continue;
    }
    const TNode& m = other.nodes[o];
    if (m.kind != n.kind) return false;
    switch (n.kind) {
      case TNode::kTable:
        if (tables && n.def != m.def) return false;
        break;
      case TNode::kString:
      case TNode::kOther:
        if (Str(n) != other.Str(m)) return false;
        break;
      default:
        if (n.val_off != m.val_off || n.val_len != m.val_len) return false;
    }
    if (container) nodes[i].val_off = o;
    delta = o - i;
    values += is_value;
  }
  std::size_t others = 0;
  live.assign(other.nodes.size(), false);
  live[0] = true;
  for (std::size_t i = 1; i < other.nodes.size(); ++i) {
    const TNode& n = other.nodes[i];
    live[i] = !(n.flags & TNode::kDead) && live[n.parent];
    others += live[i] && n.kind != TNode::kTable;
  }
  return values == others;
}

namespace {

void AddDecoded(TModel& m, uint32_t parent, const TKey& key, const toml::node& v) {
  switch (v.type()) {
    case toml::node_type::table: {
      uint32_t t = m.Add(parent, key, TNode::kTable);
      for (const auto& [k, sub] : *v.as_table()) AddDecoded(m, t, TKey{k.str()}, sub);
      return;
    }
    case toml::node_type::array: {
      const toml::array& a = *v.as_array();
      uint32_t t = m.Add(parent, key, TNode::kArray);
      m.nodes[t].val_len = static_cast<uint32_t>(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) AddDecoded(m, t, TKey{{}, static_cast<uint32_t>(i), true}, a[i]);
      return;
    }
    case toml::node_type::string: {
      uint32_t s = m.Add(parent, key, TNode::kString);
      std::string_view kept = m.Arena(v.as_string()->get());
      m.SetStr(m.nodes[s], kept, true);
      return;
    }
    case toml::node_type::integer: {
      uint32_t s = m.Add(parent, key, TNode::kInteger);
      m.SetInt(m.nodes[s], v.as_integer()->get());
      return;
    }
    case toml::node_type::boolean: {
      uint32_t s = m.Add(parent, key, TNode::kBoolean);
      m.nodes[s].val_len = v.as_boolean()->get() ? 1 : 0;
      return;
    }
    default: break;
  }
  if (const auto* f = v.as_floating_point()) {
    uint32_t s = m.Add(parent, key, TNode::kFloat);
    m.SetInt(m.nodes[s], static_cast<int64_t>(FloatKey(f->get())));
    return;
  }
  std::string text = "?";
  if (const auto* d = v.as_date()) {
    text = DateKey(&d->get(), nullptr, nullptr);
  } else if (const auto* t = v.as_time()) {
    text = DateKey(nullptr, &t->get(), nullptr);
  } else if (const auto* dt = v.as_date_time()) {
    const toml::date_time& x = dt->get();
    text = DateKey(&x.date, &x.time, x.offset ? &*x.offset : nullptr);
  }
  uint32_t s = m.Add(parent, key, TNode::kOther);
  std::string_view kept = m.Arena(text);
  m.SetStr(m.nodes[s], kept, true);
}

}  // namespace

TModel FromDecoded(const toml::table& table) {
  TModel m;
  for (const auto& [k, sub] : table) AddDecoded(m, 0, TKey{k.str()}, sub);
  return m;
}

}  // namespace tav::mergefile::toml_internal
