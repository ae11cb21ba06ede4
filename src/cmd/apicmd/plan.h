// The request that `tav api` sends, built once from the command line before
// anything is sent: method, fields, headers, body and the endpoint with its
// placeholders filled in. Every refusal here is a usage error.
//
//   inputs in{readStdin, readFile};
//   auto p = buildPlan("/api/repos/{owner}/{repo}", opts, in, profile);
//   if (!p.ok()) return p.error();
//   auto url = p->url(p->query);   // "https://panel.example/api/repos/acme/libs"
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/result.h"
#include "base/url.h"
#include "config/config.h"
#include "httpx/header.h"
#include "json/node.h"
#include "render/json.h"

namespace tav::apicmd {

// The answer, --input and every @file or @- field value are read up to this
// many bytes.
inline constexpr std::size_t kMaxRead = 64u << 20;

// The command's flags.
struct options {
  std::string method;
  bool methodGiven = false;  // -X was on the command line
  std::vector<std::string> fields;
  std::vector<std::string> rawFields;
  std::vector<std::string> headers;
  std::string input;
  bool paginate = false;
  std::string repo;
};

// Where field values and --input come from: standard input ("stdin") and
// files. Each gives the whole content, at most kMaxRead bytes.
struct inputs {
  std::function<base::Result<std::string>()> Stdin;
  std::function<base::Result<std::string>(const std::string& path)> File;
};

// The owner for {owner}: known (possibly empty: the segment is dropped) or
// not known.
struct owner {
  bool known = true;
  std::string name;
};

struct endpoint {
  std::vector<std::string> segments;  // decoded, placeholders filled in
  base::url::Values query;
};

struct plan {
  std::string method;
  httpx::Header header;  // the user's headers by canonical name
  std::string body;
  bool hasBody = false;
  base::url::Values query;  // the endpoint's query, plus the fields for GET and HEAD
  endpoint ep;
  std::string apiURL;

  // The request URL for a query (on the profile's API host only).
  base::Result<std::string> url(const base::url::Values& query) const;
};

base::Result<plan> buildPlan(const std::string& endpoint_text, const options& o, const inputs& in,
                             const config::Resolved& profile);

// The steps of buildPlan.

// -f values first, then -F values, by key.
base::Result<std::map<std::string, json::Node>> parseFields(const std::vector<std::string>& raw_fields,
                                                            const std::vector<std::string>& fields, const inputs& in);
// An -F value: true, false, null, a 64-bit integer as written, @- (standard
// input), @file (the file), or else the text.
base::Result<json::Node> typedValue(const std::string& value, const inputs& in);
base::Result<httpx::Header> parseHeaders(const std::vector<std::string>& headers);
base::Result<std::string> chooseMethod(const options& o, bool has_fields);
base::Result<endpoint> parseEndpoint(const std::string& text, const owner& own, const std::string& repo);
// scheme://host + the API URL's path + the joined segments + ?query.
base::Result<std::string> requestURL(const std::string& api_url, const std::vector<std::string>& segments,
                                     const base::url::Values& query);

// Reads standard input (name "stdin") or a file, capped at kMaxRead.
base::Result<std::string> readCapped(base::Reader& r, const std::string& name);
base::Result<std::string> readFile(const std::string& path);

}  // namespace tav::apicmd
