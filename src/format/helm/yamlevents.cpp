/*
 * Turns YAML text into a flat stream of events that are pulled one at a time with libyaml, and
 * separately loads and checks small YAML files as a yamldoc tree. Next sends every parsed or
 * replayed event through State::deliver, which tracks nesting depth and copies the event into each
 * anchor still being recorded. An alias is answered by pushing its anchor's finished recording
 * onto a replay stack, and that stack is drained before libyaml is asked for more. Every recorded
 * and replayed event and scalar byte is charged to one shared alias budget, and the first error
 * sticks, so later calls return it again.
 */
#include "format/helm/yamlevents.h"

#include <yaml.h>

#include <map>
#include <set>

#include "base/format.h"
#include "base/yamlscalar.h"

namespace tav::helm {

namespace {

// Events captured for one anchor, from its own event through the matching end event of a
// collection, with the summed length of their scalar values; an alias to it is charged bytes on
// top of the event count.
struct Recorded {
  std::vector<yamlEvent> events;
  std::size_t bytes = 0;
};

// An anchored mapping or sequence whose end has not been seen yet. level is the depth just after
// its start event was counted, so the end event seen while depth still has that value closes it.
struct Recording {
  std::string anchor;
  std::shared_ptr<Recorded> rec;
  std::size_t level = 0;
};

// An alias being played back: pos is the index of the next recorded event to hand out.
struct Replay {
  std::shared_ptr<const Recorded> rec;
  std::size_t pos = 0;
};

// Reads only the scalar part of the event, so it must be given a scalar event. A tag of one of the
// four core types wins outright. Any other tag, including the non-specific "!", and any quoted or
// block style make the value a string. Only an untagged plain scalar is resolved by its text
// through PlainTag, so the same text can be a number when plain and kString when quoted.
yamlType typeOf(const yaml_event_t& e) {
  const char* tag = reinterpret_cast<const char*>(e.data.scalar.tag);
  std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
  if (tag) {
    std::string_view t(tag);
    if (t == YAML_NULL_TAG) return yamlType::kNull;
    if (t == YAML_BOOL_TAG) return yamlType::kBool;
    if (t == YAML_INT_TAG) return yamlType::kInt;
    if (t == YAML_FLOAT_TAG) return yamlType::kFloat;
    if (t != "!") return yamlType::kString;
  }
  if (e.data.scalar.style != YAML_PLAIN_SCALAR_STYLE || tag) return yamlType::kString;
  std::string_view resolved = base::yaml::PlainTag(value);
  if (resolved == "!!null") return yamlType::kNull;
  if (resolved == "!!bool") return yamlType::kBool;
  if (resolved == "!!int") return yamlType::kInt;
  if (resolved == "!!float") return yamlType::kFloat;
  return yamlType::kString;
}

}  // namespace

// Parser state plus everything that lasts across calls to Next. anchors maps each name to its
// latest finished recording. recordings is a stack of anchored collections still open, innermost
// last. replays is a stack of aliases being played back, with the active one last.
struct yamlEvents::State {
  yaml_parser_t parser;
  bool ok = false;
  bool done = false;
  base::Error failed;
  yamlLimits limits;
  std::size_t depth = 0;
  std::size_t aliasEvents = 0, aliasBytes = 0;
  std::map<std::string, std::shared_ptr<const Recorded>> anchors;
  std::vector<Recording> recordings;
  std::vector<Replay> replays;

  // The totals never reset, so the limits cover the whole stream and not each alias. The error
  // fires only once a total passes its limit; reaching a limit exactly is allowed.
  base::Error spend(std::size_t events, std::size_t bytes) {
    aliasEvents += events;
    aliasBytes += bytes;
    if (aliasEvents > limits.MaxAliasEvents || aliasBytes > limits.MaxAliasBytes) {
      return base::Errorf("yaml: the document's aliases expand to more than %d nodes or %d bytes; tav stops there",
                          limits.MaxAliasEvents, limits.MaxAliasBytes);
    }
    return {};
  }

  // Passes one event on: nesting, recordings under anchors.
  base::Error deliver(const yamlEvent& ev, const std::string& anchor) {
    bool opens = ev.kind == yamlEvent::kMapStart || ev.kind == yamlEvent::kSeqStart;
    bool closes = ev.kind == yamlEvent::kMapEnd || ev.kind == yamlEvent::kSeqEnd;
    // Depth counts only collection starts, and the check runs after the increment, so with
    // MaxDepth 256 the 257th nested level fails.
    if (opens && ++depth > limits.MaxDepth) {
      return base::Errorf("yaml: the document nests deeper than %d levels", limits.MaxDepth);
    }
    // Every open recording gets its own copy, and each copy is charged, so an event inside three
    // nested anchors costs three events. The new anchor's own start event skips this loop because
    // its recording is pushed only below.
    for (Recording& r : recordings) {
      if (base::Error err = spend(1, ev.value.size())) return err;
      r.rec->events.push_back(ev);
      r.rec->bytes += ev.value.size();
    }
    // A scalar's recording is complete with its one event and is published at once, while a
    // collection's recording stays open until its end. Anchors are published only when finished.
    // An alias inside its own anchor therefore finds no entry, or an older definition of the same
    // name, and a repeated name replaces the earlier one.
    if (!anchor.empty()) {
      auto rec = std::make_shared<Recorded>();
      rec->events.push_back(ev);
      rec->bytes = ev.value.size();
      if (base::Error err = spend(1, ev.value.size())) return err;
      if (opens) {
        recordings.push_back({anchor, rec, depth});
      } else {
        anchors[anchor] = rec;
      }
    }
    // The loop above already copied this end event into the innermost recording, so a recording
    // closed here ends with its end event. Only the innermost recording can match, since
    // recordings are pushed at strictly increasing depths.
    if (closes) {
      if (!recordings.empty() && recordings.back().level == depth) {
        anchors[recordings.back().anchor] = recordings.back().rec;
        recordings.pop_back();
      }
      if (depth > 0) --depth;
    }
    return {};
  }
};

// libyaml reads straight from text's buffer, so the text must outlive this object. If
// initialisation fails, ok stays false and Next reports it on every call.
yamlEvents::yamlEvents(std::string_view text, yamlLimits limits) : s_(std::make_unique<State>()) {
  s_->limits = limits;
  s_->ok = yaml_parser_initialize(&s_->parser) != 0;
  if (s_->ok) {
    yaml_parser_set_input_string(&s_->parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
}

yamlEvents::~yamlEvents() {
  if (s_->ok) yaml_parser_delete(&s_->parser);
}

// Replayed alias events are served before libyaml is asked for more. They pass through deliver
// with no anchor, so they count toward depth and enclosing recordings but never define anchors.
// Once the stream has ended, each call returns a kEnd event.
base::Result<yamlEvent> yamlEvents::Next() {
  State& s = *s_;
  if (!s.ok) return base::Error::New("yaml: out of memory");
  if (s.failed) return s.failed;
  if (s.done) return yamlEvent{};
  for (;;) {
    if (!s.replays.empty()) {
      Replay& top = s.replays.back();
      // A finished replay is dropped and the loop retries, which may resume an outer replay or
      // fall back to the parser.
      if (top.pos == top.rec->events.size()) {
        s.replays.pop_back();
        continue;
      }
      yamlEvent ev = top.rec->events[top.pos++];
      if (base::Error err = s.deliver(ev, "")) return s.failed = err;
      return ev;
    }
    yaml_event_t e;
    if (!yaml_parser_parse(&s.parser, &e)) {
      std::string problem = s.parser.problem ? s.parser.problem : "invalid YAML";
      if (s.parser.context) problem = std::string(s.parser.context) + ": " + problem;
      // problem_mark.line counts from zero, hence the +1, and the context is put in front of the
      // problem when libyaml gives one.
      return s.failed = base::Errorf("yaml: line %d: %s", static_cast<int>(s.parser.problem_mark.line) + 1, problem);
    }
    yamlEvent ev;
    std::string anchor;
    bool skip = false;
    switch (e.type) {
      // These give the caller nothing. The stream end sets done and is answered below with a kEnd
      // event instead of being delivered.
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT: skip = true; break;
      case YAML_STREAM_END_EVENT: s.done = true; break;
      case YAML_DOCUMENT_START_EVENT: ev.kind = yamlEvent::kDocStart; break;
      case YAML_DOCUMENT_END_EVENT: ev.kind = yamlEvent::kDocEnd; break;
      case YAML_ALIAS_EVENT: {
        // The name is copied before yaml_event_delete frees the event's strings. The whole
        // recording is charged before any of it is replayed, so an alias that would pass the
        // budget fails at once.
        std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
        yaml_event_delete(&e);
        auto it = s.anchors.find(name);
        if (it == s.anchors.end()) return s.failed = base::Errorf("yaml: unknown anchor %q referenced", name);
        if (base::Error err = s.spend(it->second->events.size(), it->second->bytes)) return s.failed = err;
        s.replays.push_back({it->second, 0});
        continue;
      }
      case YAML_SCALAR_EVENT:
        ev.kind = yamlEvent::kScalar;
        ev.value.assign(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
        ev.type = typeOf(e);
        if (e.data.scalar.anchor) anchor = reinterpret_cast<const char*>(e.data.scalar.anchor);
        break;
      case YAML_SEQUENCE_START_EVENT:
        ev.kind = yamlEvent::kSeqStart;
        if (e.data.sequence_start.anchor) anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
        break;
      case YAML_SEQUENCE_END_EVENT: ev.kind = yamlEvent::kSeqEnd; break;
      case YAML_MAPPING_START_EVENT:
        ev.kind = yamlEvent::kMapStart;
        if (e.data.mapping_start.anchor) anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
        break;
      case YAML_MAPPING_END_EVENT: ev.kind = yamlEvent::kMapEnd; break;
    }
    // The alias case has already freed its event and continued, so this is the single delete for
    // every other kind.
    yaml_event_delete(&e);
    if (skip) continue;
    if (s.done) return yamlEvent{};
    if (base::Error err = s.deliver(ev, anchor)) return s.failed = err;
    return ev;
  }
}

// Works on a yamldoc tree instead of libyaml events. A "?" tag is resolved by its text through
// PlainTag. Any tag other than that and the four core ones leaves resolved empty, which yields
// kString, as do mappings and sequences.
yamlType resolvedType(const yamldoc::Node& n) {
  if (n.IsNull()) return yamlType::kNull;
  if (!n.IsScalar()) return yamlType::kString;
  std::string_view resolved;
  if (n.tag == "?") {
    resolved = base::yaml::PlainTag(n.value);
  } else if (n.tag == YAML_NULL_TAG) {
    return yamlType::kNull;
  } else if (n.tag == YAML_BOOL_TAG) {
    return yamlType::kBool;
  } else if (n.tag == YAML_INT_TAG) {
    return yamlType::kInt;
  } else if (n.tag == YAML_FLOAT_TAG) {
    return yamlType::kFloat;
  }
  if (resolved == "!!null") return yamlType::kNull;
  if (resolved == "!!bool") return yamlType::kBool;
  if (resolved == "!!int") return yamlType::kInt;
  if (resolved == "!!float") return yamlType::kFloat;
  return yamlType::kString;
}

base::Result<std::shared_ptr<const yamldoc::Document>> readYAMLTree(std::string_view text) {
  auto doc = yamldoc::Parse(text);
  if (!doc.ok()) return doc.error();
  base::Error err;
  std::set<const yamldoc::Node*> checked;  // an alias's node is looked at once
  yamldoc::Walk((*doc)->Root(),
                [&](const yamldoc::Node& n, std::size_t) {
                  // After the first error every node is refused, so no later problem replaces the
                  // first message.
                  if (err) return false;
                  if (!n.IsMapping() && !n.IsSequence()) return true;
                  // A collection reached again through an alias is refused, so its keys are
                  // checked once however many aliases point to it.
                  if (!checked.insert(&n).second) return false;
                  if (!n.IsMapping()) return true;
                  // Keys are compared by their text alone, so a plain a and a quoted "a" in one
                  // mapping count as duplicates. The views point into the document, which outlives
                  // this set.
                  std::set<std::string_view> seen;
                  for (std::size_t i = 0; i < n.size(); ++i) {
                    const yamldoc::Node& k = n.Key(i);
                    if (!k.IsScalar() && !k.IsNull()) {
                      err = base::Error::New("yaml: a mapping key that is not a scalar");
                      return false;
                    }
                    if (!seen.insert(k.value).second) {
                      err = base::Errorf("yaml: mapping key %q already defined", k.value);
                      return false;
                    }
                  }
                  return true;
                },
                [](const yamldoc::Node&) {});
  if (err) return err;
  return doc;
}

}  // namespace tav::helm
