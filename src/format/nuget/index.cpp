// The service index of a NuGet v3 repository: the addresses of its
// resources by type, each kept on the repository's origin.
#include "base/format.h"
#include "base/strings.h"
#include "format/nuget/transfer.h"
#include "httpx/errors.h"
#include "httpx/redact.h"
#include "json/read.h"

namespace tav::nuget {
namespace {

// A non-empty string gives one type. An array gives all its strings, but a single non-string
// element discards the whole list. Anything else, including the empty string, gives no types, and
// find then never matches that resource.
std::vector<std::string> TypesOf(const json::Value& v) {
  if (auto one = v.String(); one && !one->empty()) return {*one};
  std::vector<std::string> out;
  if (v.kind() != json::Kind::kArray) return out;
  for (const json::Value& e : v.Elements()) {
    auto text = e.String();
    if (!text) return {};  // a list of texts or nothing
    out.push_back(*text);
  }
  return out;
}

// This gives the verb for the error message in find. Types other than the two named fall back to
// "use it".
std::string ActionOf(const std::string& type_name) {
  if (type_name == "PackagePublish") return "push";
  if (type_name == "PackageBaseAddress") return "download";
  return "use it";
}

}  // namespace

// The index URL is parsed first and kept in index.url. find and resolve use it as the base for
// relative @id values and as the origin that every address must share. Entries that are not
// objects are skipped. An entry without @id keeps an empty ID, which find ignores.
base::Result<serviceIndex> parseServiceIndex(std::string_view body, const std::string& index_url) {
  auto u = base::url::Parse(index_url);
  if (!u.ok()) return base::Errorf("the service index URL is not valid: %w", u.error());
  serviceIndex index;
  index.url = *u;
  auto fail = [&](const base::Error& err) {
    return base::Errorf("the service index %s is not a valid NuGet service index (JSON with a \"resources\" list): %w",
                        httpx::RedactText(index_url), err);
  };
  auto value = json::Parse(body);
  if (!value.ok()) return fail(value.error());
  // The callback returns nothing, so shape carries its error out. Any error from ReadObject itself
  // takes precedence, and shape is used only when ReadObject succeeded.
  base::Error shape;
  base::Error err = json::ReadObject(*value, "nuget.serviceIndex", [&](const json::Object& o) {
    // Without a resources member (or with null) the index lists nothing;
    // anything but a list there is no service index.
    auto list = o.Find("resources");
    if (!list) return;
    if (list->kind() != json::Kind::kArray) {
      shape = base::Errorf("json: cannot unmarshal %s into the resources list", json::KindName(list->kind()));
      return;
    }
    for (const json::Value& e : list->Elements()) {
      if (e.kind() != json::Kind::kObject) continue;
      json::Object ro(e);
      resource r;
      ro.Get("@id", r.ID);
      if (auto t = ro.Find("@type")) {
        // Type keeps the raw JSON text of @type, while types holds the parsed names that find
        // matches.
        r.Type = std::string(t->Raw());
        r.types = TypesOf(*t);
      }
      index.Resources.push_back(std::move(r));
    }
  });
  if (!err) err = shape;
  if (err) return fail(err);
  return index;
}

// The type name matches without regard to case, and the version must match exactly. The first
// exact name/version match resolves at once. Otherwise the first entry with a matching name is
// used. For example, if one resource lists "packagebaseaddress/2.0.0" with id A and a later one
// lists "PackageBaseAddress/3.0.0" with id B, find gives B; without the second resource, it gives
// A.
base::Result<std::string> serviceIndex::find(const std::string& type_name, const std::string& type_version) const {
  const resource* any = nullptr;
  for (const resource& r : Resources) {
    if (base::TrimSpace(r.ID).empty()) continue;
    for (const std::string& t : r.types) {
      std::size_t slash = t.find('/');
      std::string_view name = std::string_view(t).substr(0, slash);
      std::string_view ver = slash == std::string::npos ? std::string_view() : std::string_view(t).substr(slash + 1);
      if (!base::EqualFold(name, type_name)) continue;
      // An exact match returns whatever resolve gives, so an unusable or foreign address here is
      // an error and no other entry is tried.
      if (slash != std::string::npos && ver == type_version) return resolve(r.ID, type_name);
      if (!any) any = &r;
    }
  }
  if (any) return resolve(any->ID, type_name);
  return base::Errorf(
      "the service index %s lists no %s resource, so tav does not know where to %s; this repository does not serve "
      "what NuGet clients need for it (check that --repo is a NuGet repository)",
      httpx::RedactText(url.String()), type_name, ActionOf(type_name));
}

// The trimmed @id is parsed relative to the index URL, so a relative "flat/" lands beside
// index.json. The fragment is dropped before the origin check and before the address is returned.
base::Result<std::string> serviceIndex::resolve(const std::string& id, const std::string& type_name) const {
  auto ref = url.Parse(base::TrimSpace(id));
  if (!ref.ok()) {
    return base::Errorf("the service index gives an unusable address for %s: %s", type_name,
                        base::StripControl(httpx::RedactText(id)));
  }
  base::url::URL u = *ref;
  u.fragment.clear();
  u.raw_fragment.clear();
  if (httpx::SameOrigin(u, url)) return u.String();
  return base::Errorf(
      "the service index points %s to %s, another origin than the repository (%s://%s); tav sends credentials only "
      "to the repository, so it refuses. If the server runs behind a proxy it builds these addresses from the wrong "
      "scheme or host: fix the proxy headers (forward-headers-strategy)",
      type_name, base::StripControl(httpx::RedactText(u.scheme + "://" + u.host)), url.scheme, url.host);
}

}  // namespace tav::nuget
