// The pieces of the cargo transfers that the tests reach but the rest of the
// program does not.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "format/cargo/rules.h"

namespace tav::cargo {

// One archive member: its content and the archive's top directory.
struct Member {
  std::string Content;
  std::string Top;
};

// The first regular entry of the crate whose cleaned name matches, read
// whole up to cap bytes; nullopt when none matches.
base::Result<std::optional<Member>> readEntry(const base::Context& ctx, const std::string& path,
                                              const std::function<bool(const std::string&)>& match, int64_t cap);

// Reads the crate member of a cleaned name (the readme); nullopt when the
// crate does not hold it.
using MemberReader = std::function<base::Result<std::optional<std::string>>(const std::string& name)>;

// The manifest text of a crate whose top directory is top, read into the
// publish metadata; path names the crate in messages.
base::Result<Metadata> parseManifest(std::string_view text, const std::string& path, const std::string& top,
                                     const std::string& own_index, const MemberReader& read_member);

// The size bytes of src, and an error when src gives fewer or more: a crate
// that shrinks or grows while it is sent fails the upload instead of
// sending a frame whose length lies.
std::unique_ptr<base::Reader> exactReader(std::unique_ptr<base::Reader> src, int64_t size, std::string name);

// A text from a downloaded file as a message quotes it: at most 60 bytes,
// then "...".
std::string clip(std::string_view text);

// One member of a JSON object as a record field: a text or a boolean.
struct Field {
  std::string_view Name;
  std::string* Text = nullptr;
  bool* Flag = nullptr;
};

// Reads a JSON object into fields: names matched without case, the last
// match wins, null and unknown members skipped; a member of another type, or
// a value that is not an object, is an error.
base::Error readMembers(std::string_view text, std::string_view what, const std::vector<Field>& fields);

}  // namespace tav::cargo
