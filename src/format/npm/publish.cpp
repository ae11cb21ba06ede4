/*
 * Builds and sends the npm publish request for a packed tarball. Push validates the dist-tag and
 * has InspectTarball read the manifest, readme, size and digests. buildPackument turns these into
 * a JSON document split into a prefix and a suffix around the attachment's data string. The
 * tarball is then reopened and its bytes are base64-encoded block by block by Base64Reader between
 * those two pieces. The Length computed up front gives the PUT its body size before any data is
 * read. normalizeManifest and personObject rewrite shorthand person, bugs and repository strings
 * into objects before they go into the version entry.
 */
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/segments.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strings.h"
#include "errs/errs.h"
#include "format/npm/npm.h"
#include "format/npm/tarball.h"
#include "format/pushkit/options.h"
#include "format/pushkit/pushkit.h"
#include "format/transfer.h"
#include "json/read.h"
#include "json/write.h"

namespace tav::npm {
namespace {

// The file is read in blocks of 768 KiB (a multiple of 3, so padding can
// only follow the last block) and encoded straight into the caller's buffer.
constexpr std::size_t kBase64In = 786432;

// Encodes a source reader's bytes as base64 on the fly. It keeps one block of raw input (in_ with
// pos_ and len_) and a four-character tail for a group that does not fit the caller's buffer or
// ends the input. It also keeps the source's error, which is returned only once the block and the
// tail are drained.
class Base64Reader : public base::Reader {
 public:
  explicit Base64Reader(std::unique_ptr<base::Reader> src) : src_(std::move(src)), in_(kBase64In) {}

  // The tail is served first, so a partly delivered group is finished before new input is touched.
  // Whole three-byte groups are encoded straight into buf: with 10 bytes available and n = 9, take
  // = min(3, 2) * 3 = 6, which writes 8 characters.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (tail_pos_ < tail_len_) return TakeTail(buf, n);
    if (pos_ == len_) {
      // Once the source has ended or failed, Fill is not called again; every later call returns
      // the same stored error.
      if (err_) return err_;
      Fill();
      // Nothing was read before the end or the failure, so there is no byte left to encode.
      if (len_ == 0) return err_;
    }
    std::size_t avail = len_ - pos_;
    // avail / 3 counts the whole groups in the block and n / 4 the groups whose four characters
    // fit in buf. Since a full block is a multiple of 3, a remainder of one or two bytes happens
    // only at the end of the input.
    std::size_t take = std::min(avail / 3, n / 4) * 3;
    if (take == 0) {
      // A caller's buffer of less than four characters, or the last one
      // or two bytes: one group goes through the tail.
      take = std::min<std::size_t>(avail, 3);
      base::EncodeBase64(std::string_view(in_.data() + pos_, take), tail_);
      pos_ += take;
      tail_pos_ = 0;
      // One group of up to three bytes encodes to four characters, padded when shorter, so the
      // tail is always four long.
      tail_len_ = 4;
      return TakeTail(buf, n);
    }
    base::EncodeBase64(std::string_view(in_.data() + pos_, take), buf);
    pos_ += take;
    return take / 3 * 4;
  }

 private:
  // Reads until the block is full or the source ends; the end, or any
  // other error, is kept for when the block is used up.
  void Fill() {
    pos_ = len_ = 0;
    // The source may return short reads, so the loop reads until the block is full.
    while (len_ < in_.size()) {
      auto got = src_->Read(in_.data() + len_, in_.size() - len_);
      if (!got.ok()) {
        // The end of input is stored as base::ErrEOF itself; any other failure is kept unchanged,
        // so callers see the source's own message.
        err_ = base::Is(got.error(), base::ErrEOF) ? base::ErrEOF : got.error();
        return;
      }
      len_ += *got;
    }
  }
  // Copies as much of the pending group as fits. A one-byte buffer takes the four characters over
  // four calls.
  std::size_t TakeTail(char* buf, std::size_t n) {
    std::size_t k = std::min(n, tail_len_ - tail_pos_);
    std::memcpy(buf, tail_ + tail_pos_, k);
    tail_pos_ += k;
    return k;
  }

  std::unique_ptr<base::Reader> src_;
  std::vector<char> in_;
  std::size_t pos_ = 0, len_ = 0;
  char tail_[4] = {};
  std::size_t tail_pos_ = 0, tail_len_ = 0;
  // Empty until the source ends or fails.
  base::Error err_;
};

// A JSON string whose text is not blank.
std::optional<std::string> stringMember(const std::map<std::string, std::string>& m, const std::string& name) {
  auto it = m.find(name);
  if (it == m.end()) return std::nullopt;
  // Manifest values are raw JSON text, so a number, null or object under the name gives nullopt.
  auto v = json::Parse(it->second);
  if (!v.ok()) return std::nullopt;
  auto s = v->String();
  // A name of only white space, such as "  ", counts as missing.
  if (!s || s->find_first_not_of(" \t\r\n\v\f") == std::string::npos) return std::nullopt;
  return s;
}

// Returns s as a quoted JSON string, ready to store in the raw-JSON member map.
std::string JSONString(std::string_view s) {
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

// An object of string members, in the order given.
std::string StringObject(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  for (const auto& [name, value] : members) w.Key(name), w.String(value);
  w.EndObject();
  return out;
}

// Refuses space, tab, newline and slash, so "next/1" fails. Push has already replaced an empty tag
// with "latest".
bool ValidTag(const std::string& tag) { return tag.find_first_of(" \t\n/") == std::string::npos; }

}  // namespace

// Size of the base64 text for n raw bytes, used to work out the document's Length before the file
// is read.
int64_t Base64Len(int64_t n) { return base::Base64Len(n); }

std::unique_ptr<base::Reader> NewBase64Reader(std::unique_ptr<base::Reader> src) {
  return std::make_unique<Base64Reader>(std::move(src));
}

std::vector<format::PushOption> Format::PushOptions() const {
  return {
      {.Name = "tag", .Usage = "dist-tag that points to the published version", .Bool = false, .Default = "latest"}};
}

// A scoped name needs a scope of at least one character before the first slash: "@/x" has its
// slash at index 1 and fails. The part after that slash is then checked like an unscoped name, so
// "@s/" fails as empty and "@a/b/c" fails on its second slash.
base::Error checkName(const std::string& name) {
  std::string bare = name;
  if (!name.empty() && name[0] == '@') {
    std::size_t slash = name.find('/');
    if (slash == std::string::npos || slash < 2) {
      return errs::Usagef("%q is not a valid package name; a scoped name is @scope/name", name);
    }
    bare = name.substr(slash + 1);
  }
  if (bare.empty() || bare == "." || bare == ".." || bare.find_first_of("/\\ ") != std::string::npos) {
    return errs::Usagef("%q is not a valid package name", name);
  }
  return {};
}

std::string personObject(const std::string& raw, bool* found) {
  *found = false;
  auto v = json::Parse(raw);
  if (!v.ok()) return "";
  auto s = v->String();
  if (!s) return "";
  // Compiled once and kept for the life of the program. The lazy name group with the \s* after it
  // leaves trailing spaces before "<" out of the name.
  static const RE2& re = *new RE2(R"(^\s*([^<(]*?)\s*(?:<([^>]*)>)?\s*(?:\(([^)]*)\))?\s*$)");
  std::string name, email, url;
  if (!RE2::FullMatch(*s, re, &name, &email, &url)) return "";
  if (name.empty() && email.empty() && url.empty()) return "";
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!email.empty()) w.Key("email"), w.String(email);
  if (!name.empty()) w.Key("name"), w.String(name);
  if (!url.empty()) w.Key("url"), w.String(url);
  w.EndObject();
  *found = true;
  return out;
}

// Works on a copy whose values stay raw JSON text. Only string shorthands are rewritten, and any
// member whose value has another shape is copied unchanged.
std::map<std::string, std::string> normalizeManifest(const std::map<std::string, std::string>& manifest) {
  std::map<std::string, std::string> out = manifest;
  if (auto it = out.find("author"); it != out.end()) {
    bool found = false;
    std::string p = personObject(it->second, &found);
    if (found) it->second = p;
  }
  for (const char* key : {"contributors", "maintainers"}) {
    auto it = out.find(key);
    if (it == out.end()) continue;
    auto v = json::Parse(it->second);
    // A member that is not an array, such as null, is left as it is.
    if (!v.ok() || v->kind() != json::Kind::kArray) continue;
    std::string arr;
    json::Writer w(arr);
    w.BeginArray();
    for (const json::Value& e : v->Elements()) {
      bool found = false;
      std::string p = e.kind() == json::Kind::kString ? personObject(std::string(e.Raw()), &found) : "";
      // Elements that are not strings, and strings the pattern does not match, are copied as they
      // are. So objects and numbers stay in their places.
      w.Raw(found ? p : e.Raw());
    }
    w.EndArray();
    it->second = arr;
  }
  if (auto it = out.find("bugs"); it != out.end()) {
    auto v = json::Parse(it->second);
    // An empty bugs string is left as a string.
    if (v.ok() && v->String() && !v->String()->empty()) it->second = StringObject({{"url", *v->String()}});
  }
  if (auto it = out.find("repository"); it != out.end()) {
    auto v = json::Parse(it->second);
    if (v.ok() && v->String()) {
      const std::string s = *v->String();
      // Only a value with a scheme or the "git@" form becomes a git object; a shorthand such as
      // "github:a/b" stays a string.
      if (s.find("://") != std::string::npos || s.starts_with("git@")) {
        it->second = StringObject({{"type", "git"}, {"url", s}});
      }
    }
  }
  return out;
}

// Fails with a usage error on a missing or blank name or version, an invalid name, or "private":
// true. Otherwise it returns the document cut at the start of the attachment's data string, with
// its full length already known from size.
base::Result<Packument> buildPackument(const std::string& tag, const std::string& repo_url,
                                       const std::map<std::string, std::string>& manifest, const std::string& readme,
                                       const std::string& readme_name, int64_t size, const std::string& shasum,
                                       const std::string& integrity) {
  auto name = stringMember(manifest, "name");
  if (!name) return errs::Usagef("package.json in the tarball has no %q string; npm cannot publish it", "name");
  auto version = stringMember(manifest, "version");
  if (!version) return errs::Usagef("package.json in the tarball has no %q string; npm cannot publish it", "version");
  if (base::Error err = checkName(*name)) return err;
  // Only the JSON literal true counts. The string "true" has quotes in its raw text and so does
  // not match.
  if (auto it = manifest.find("private"); it != manifest.end() && base::TrimSpace(it->second) == "true") {
    return errs::Usagef("%s@%s is marked \"private\": true in package.json; npm refuses to publish it, and so does tav",
                        *name, *version);
  }
  std::map<std::string, std::string> members = normalizeManifest(manifest);
  // Overwrites any _id from the manifest with name@version.
  members["_id"] = JSONString(*name + "@" + *version);
  // The readme is added only when the manifest has none of its own and the tarball had one.
  if (!manifest.count("readme") && !readme_name.empty()) {
    members["readme"] = JSONString(readme);
    members["readmeFilename"] = JSONString(readme_name);
  }
  members["dist"] = StringObject({{"integrity", integrity},
                                  {"shasum", shasum},
                                  {"tarball", repo_url + "/" + *name + "/-/" + *name + "-" + *version + ".tgz"}});

  std::string prefix;
  json::Writer w(prefix);
  w.BeginObject();
  w.Key("_id"), w.String(*name);
  w.Key("name"), w.String(*name);
  if (auto it = manifest.find("description"); it != manifest.end()) {
    auto v = json::Parse(it->second);
    // A null description is written as an empty string; a description of any other kind is left
    // out of the top level.
    if (v.ok() && (v->IsNull() || v->String())) w.Key("description"), w.String(v->String().value_or(""));
  }
  w.Key("dist-tags"), w.BeginObject(), w.Key(tag), w.String(*version), w.EndObject();
  w.Key("versions"), w.BeginObject(), w.Key(*version), w.BeginObject();
  // The members come from a std::map, so the version entry's keys are written in sorted order.
  for (const auto& [k, raw] : members) {
    w.Key(k);
    w.Raw(raw);
  }
  w.EndObject(), w.EndObject();
  w.Key("access"), w.Null();
  w.Key("_attachments"), w.BeginObject(), w.Key(*name + "-" + *version + ".tgz");
  w.BeginObject();
  w.Key("content_type"), w.String("application/octet-stream");
  w.Key("data");
  // Checked here because the writer's objects are never closed through it, so this is the last
  // point where its error can show.
  if (w.Err()) return base::Errorf("encoding the publish document: %w", w.Err());
  // The writer's objects stay open: the data string is streamed between
  // its quotes, and the attachment is finished by hand after it.
  prefix += '"';
  Packument p;
  p.Name = *name;
  p.Version = *version;
  p.Prefix = std::move(prefix);
  // Closes the data string and adds the raw byte count as length (not the base64 length). The
  // three braces close the attachment, _attachments and the top-level object.
  p.Suffix = "\",\"length\":" + std::to_string(size) + "}}}";
  // For a 4-byte tarball, Base64Len gives 8, so Length is the prefix size + 8 + the suffix size.
  p.Length = static_cast<int64_t>(p.Prefix.size()) + Base64Len(size) + static_cast<int64_t>(p.Suffix.size());
  return p;
}

// The tag is checked before the file is read, so a bad tag sends nothing. A missing or empty tag
// option becomes "latest".
base::Result<format::PushResult> Format::Push(const base::Context& ctx, const format::PushRequest& req) const {
  std::string tag = pushkit::StringOption(req.Options, "tag");
  if (tag.empty()) tag = "latest";
  if (!ValidTag(tag)) return errs::Usagef("--%s %q is not a valid dist-tag", "tag", tag);
  auto facts = InspectTarball(ctx, req.Path);
  if (!facts.ok()) return facts.error();
  auto doc = buildPackument(tag, req.Target.RepoURL, facts->Manifest, facts->Readme, facts->ReadmeFilename, facts->Size,
                            facts->Shasum, facts->Integrity);
  if (!doc.ok()) return doc.error();
  // The package name goes in as a single path element, so a scoped name keeps its slash inside
  // that element.
  auto path = api::JoinPath({doc->Name});
  if (!path.ok()) return path.error();
  auto opened = pushkit::OpenRegular(req.Path);
  if (!opened.ok()) return opened.error();
  // The digests and Length come from the first read, so a file that changed size in between is
  // refused before any request is sent.
  if (opened->Size != facts->Size) {
    return base::Errorf("%q changed while tav was reading it (%d bytes, then %d); nothing was uploaded", req.Path,
                        facts->Size, opened->Size);
  }
  pushkit::BodyUpload up;
  up.Target = req.Target;
  up.Method = "PUT";
  up.Path = *path;
  up.Name = req.Path;
  // The request body is the prefix, then the file's base64 text streamed through Base64Reader,
  // then the suffix.
  up.Body = pushkit::Framed(doc->Prefix, NewBase64Reader(std::move(opened->File)), doc->Suffix);
  up.Length = doc->Length;
  up.Headers = {{"Content-Type", "application/json"}};
  auto sent = pushkit::SendBody(ctx, std::move(up));
  if (!sent.ok()) return sent.error();
  format::PushResult result;
  result.Artifacts.push_back({doc->Name, doc->Version, req.Path});
  return result;
}

}  // namespace tav::npm
