// The model of the "yaml" driver: what the mutations should make of a file,
// compared with the reading of the edited text.
#include "mergefile/yaml_internal.h"

namespace tav::mergefile::yaml_internal {

bool Equal(const YModel& m, const YTree& t) {
  const YTree& base = m.Tree();
  auto gone_node = [](const YNode& n) {
    return (n.kind == YKind::kScalar && n.tag == kNullTag && n.empty) || (n.kind == YKind::kMapping && !n.filled);
  };
  auto gone = [&](std::ptrdiff_t i) { return i < 0 || gone_node(t.nodes[static_cast<std::size_t>(i)]); };
  // The collections being compared, child by child, one per level: a node
  // of the tree (x) that no mutation touched, walked in both trees at once,
  // or a node of the model, whose k-th child is asked for.
  struct Frame {
    std::ptrdiff_t x, y;
    bool tree;
    std::size_t k, n;  // the next child and the count (model nodes)
    std::size_t bk;    // the next child in the tree (tree nodes)
    std::size_t qk;    // the next child read back
  };
  std::vector<Frame> frames;
  // Compares a pair of nodes; a pair of collections is compared further as
  // a frame.
  auto visit = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    // Most nodes are the tree's own: compared field by field.
    if (const YNode* b = m.Unchanged(x); b != nullptr && y >= 0) {
      bool gx = gone_node(*b), gy = gone(y);
      if (gx != gy) return false;
      if (gx) return true;
      auto xi = static_cast<std::size_t>(x), yi = static_cast<std::size_t>(y);
      const YNode& q = t.nodes[yi];
      if (b->kind != q.kind) return false;
      // Tags of the schema by number, a file's own by name.
      if (b->tag < kOwnTags && q.tag < kOwnTags ? b->tag != q.tag : base.Tag(*b) != t.Tag(q)) return false;
      if (base.KidCount(xi) != t.KidCount(yi)) return false;
      if ((q.kind == YKind::kScalar || q.kind == YKind::kAlias) && base.Value(*b) != t.Value(q)) return false;
      if (q.filled) frames.push_back({x, y, true, 0, 0, xi + 1, yi + 1});
      return true;
    }
    bool gx = m.Gone(x), gy = gone(y);
    if (gx != gy) return false;
    if (gx) return true;
    auto yi = static_cast<std::size_t>(y);
    const YNode& q = t.nodes[yi];
    if (m.Kind(x) != q.kind || m.Tag(x) != t.Tag(q) || m.Value(x) != t.Value(q)) return false;
    std::size_t n = m.Size(x), kids = t.KidCount(yi);
    if (n != (q.kind == YKind::kMapping ? kids / 2 : kids)) return false;
    if (n > 0 && (q.kind == YKind::kMapping || q.kind == YKind::kSequence)) {
      frames.push_back({x, y, false, 0, n, 0, yi + 1});
    }
    return true;
  };
  if (!visit(m.Root(), t.root)) return false;
  while (!frames.empty()) {
    Frame& f = frames.back();
    bool mapping = t.nodes[static_cast<std::size_t>(f.y)].kind == YKind::kMapping;
    std::ptrdiff_t x = -1;
    std::size_t y = 0;
    if (f.tree) {
      if (f.qk >= t.End(static_cast<std::size_t>(f.y))) {
        frames.pop_back();
        continue;
      }
      if (mapping) {
        if (base.Value(base.nodes[f.bk]) != t.Value(t.nodes[f.qk])) return false;
        f.bk = base.End(f.bk);
        f.qk = t.End(f.qk);
      }
      x = static_cast<std::ptrdiff_t>(f.bk);
      y = f.qk;
      f.bk = base.End(f.bk);
      f.qk = t.End(f.qk);
    } else {
      if (f.k >= f.n) {
        frames.pop_back();
        continue;
      }
      if (mapping) {
        if (m.KeyAt(f.x, f.k) != t.Value(t.nodes[f.qk])) return false;
        f.qk = t.End(f.qk);
      }
      x = m.ValAt(f.x, f.k);
      y = f.qk;
      ++f.k;
      f.qk = t.End(f.qk);
    }
    if (!visit(x, static_cast<std::ptrdiff_t>(y))) return false;  // may move f
  }
  return true;
}

namespace {

YM Str(const std::string& v) {
  YM y;
  y.kind = YKind::kScalar;
  y.tag = "!!str";
  y.value = v;
  return y;
}
YM EmptyMap() {
  YM y;
  y.kind = YKind::kMapping;
  y.tag = "!!map";
  return y;
}

void ModelLeaf(YModel& m, std::ptrdiff_t map, std::ptrdiff_t idx, const std::string& name, Op op,
               const std::string& value) {
  switch (op) {
    case Op::kSet: {
      if (idx >= 0) {
        std::ptrdiff_t v = m.ValAt(map, static_cast<std::size_t>(idx));
        if (v >= 0 && m.Kind(v) == YKind::kScalar && !m.Empty(v) && m.Value(v) == value) return;
        std::ptrdiff_t s = m.Add(Str(value));
        m.Mut(map).vals[static_cast<std::size_t>(idx)] = s;
      } else {
        std::ptrdiff_t s = m.Add(Str(value));
        YM& y = m.Mut(map);
        y.keys.push_back(name);
        y.vals.push_back(s);
      }
      return;
    }
    case Op::kEnsure: {
      if (idx >= 0) return;
      YM e;
      e.kind = YKind::kScalar;
      e.tag = "!!null";
      std::ptrdiff_t s = m.Add(e);
      YM& y = m.Mut(map);
      y.keys.push_back(name);
      y.vals.push_back(s);
      return;
    }
    case Op::kRemove: {
      if (idx < 0) return;
      YM& y = m.Mut(map);
      y.keys.erase(y.keys.begin() + idx);
      y.vals.erase(y.vals.begin() + idx);
      return;
    }
    case Op::kAppend: {
      YM seq;
      seq.kind = YKind::kSequence;
      seq.tag = "!!seq";
      if (idx < 0) {
        std::ptrdiff_t s = m.Add(seq);
        YM& y = m.Mut(map);
        y.keys.push_back(name);
        y.vals.push_back(s);
        idx = static_cast<std::ptrdiff_t>(y.vals.size() - 1);
      }
      std::ptrdiff_t v = m.ValAt(map, static_cast<std::size_t>(idx));
      if (m.Empty(v)) {
        v = m.Add(seq);
        m.Mut(map).vals[static_cast<std::size_t>(idx)] = v;
      }
      for (std::size_t k = 0; k < m.Size(v); ++k) {
        std::ptrdiff_t e = m.ValAt(v, k);
        if (e >= 0 && m.Kind(e) == YKind::kScalar && m.Value(e) == value) return;
      }
      std::ptrdiff_t s = m.Add(Str(value));
      m.Mut(v).vals.push_back(s);
      return;
    }
    default: return;
  }
}

}  // namespace

void ModelApply(YModel& m, Op op, const Path& path, const std::string& value) {
  if (m.Empty(m.Root())) {
    if (op == Op::kRemove) return;
    m.SetRoot(m.Add(EmptyMap()));
  }
  std::ptrdiff_t cur = m.Root();
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    if (m.Kind(cur) != YKind::kMapping) return;
    std::ptrdiff_t idx = m.Find(cur, path[i].Name);
    if (idx < 0) {
      if (op == Op::kRemove) return;
      std::ptrdiff_t n = m.Add(EmptyMap());
      YM& y = m.Mut(cur);
      y.keys.push_back(path[i].Name);
      y.vals.push_back(n);
      cur = n;
      continue;
    }
    std::ptrdiff_t v = m.ValAt(cur, static_cast<std::size_t>(idx));
    if (m.Empty(v)) {
      if (op == Op::kRemove) return;
      v = m.Add(EmptyMap());
      m.Mut(cur).vals[static_cast<std::size_t>(idx)] = v;
    }
    cur = v;
  }
  if (m.Kind(cur) != YKind::kMapping) return;
  ModelLeaf(m, cur, m.Find(cur, path.back().Name), path.back().Name, op, value);
}

}  // namespace tav::mergefile::yaml_internal
