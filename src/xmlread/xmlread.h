// Reading an XML document from a file or a server as a stream of element
// events (expat, namespace-aware). A document is read with caps on its
// size, its depth and the text of one element; a DOCTYPE that declares an
// entity, and every entity that is not one of XML's own, is refused, so a
// document can neither expand nor reach outside itself.
//
//   base::Error err = xmlread::Read(*reader, "pom.xml", {.MaxBytes = 1 << 20},
//                                   [&](const xmlread::Event& ev) -> base::Error {
//     if (ev.Kind == xmlread::Event::kEnd && xmlread::PathIs(ev.Path, {"project", "version"})) version = ev.Text;
//     return {};
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace tav::xmlread {

struct Name {
  std::string Space;  // the namespace URI; empty for none
  std::string Local;
};

struct Attr {
  xmlread::Name Name;
  std::string Value;
};

struct Event {
  enum Type { kStart, kEnd };
  Type Kind = kStart;
  // The open elements from the root to this one, this one last.
  const std::vector<Name>& Path;
  // kStart: the element's attributes in document order.
  const std::vector<Attr>& Attrs;
  // kEnd: the character data directly inside the element (not its
  // children's), entities and CDATA resolved.
  const std::string& Text;
};

struct Limits {
  int64_t MaxBytes = int64_t{16} << 20;  // the whole document
  int MaxDepth = 256;                    // open elements
  int64_t MaxText = int64_t{1} << 20;    // the text of one element
};

// A visit returns an error to end the read with it; ErrStop ends it early
// without one.
using Visit = std::function<base::Error(const Event&)>;
extern const base::Error& ErrStop;

// Errors: "<what> is larger than <n> bytes", "<what> is not well-formed XML:
// <expat's reason> at line <n>", "<what> declares entities, which are not
// accepted", "<what> nests elements deeper than <n>", "an element of <what>
// holds more than <n> bytes of text", or the visit's own.
base::Error Read(base::Reader& r, const std::string& what, const Limits& limits, const Visit& visit);
base::Error ReadString(std::string_view doc, const std::string& what, const Limits& limits, const Visit& visit);

// True when the local names of path are exactly locals (namespaces not
// compared).
bool PathIs(const std::vector<Name>& path, std::initializer_list<std::string_view> locals);

}  // namespace tav::xmlread
