// The transfer contract: what a format implements to get `push` and
// `download` subcommands. Kept apart from format/format.h, the setup
// contract, so that a format without transfers compiles neither the HTTP
// client nor the download headers.
//
//   class Format : public format::Format, public format::Setuper, public format::Pusher,
//                  public format::Downloader, public format::DownloadDescriber {
//    public:
//     format::Traits Traits() const override { return {..., .PushKind = format::PushKind::kFile, ...}; }
//     base::Result<format::PushResult> Push(const base::Context&, const format::PushRequest&) const override;
//     base::Result<format::DownloadResult> Download(const base::Context&,
//                                                   const format::DownloadRequest&) const override;
//     format::DownloadSpec DownloadSpec() const override;
//   };
//
//   if (auto pusher = format::Capability<format::Pusher>(f)) ... (*pusher)->Push(ctx, req);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "download/credential.h"
#include "download/fetcher.h"
#include "format/format.h"
#include "httpx/client.h"

namespace tav::format {

// Where an upload goes and with which credential.
struct PushTarget {
  std::shared_ptr<httpx::Transport> HTTP;  // the unsigned client: it adds no Authorization of its own
  // The registry URL, the owner and the repository as escaped path
  // segments: no trailing "/", no query, no fragment. transfer builds it, so
  // a format appends its route as it is.
  std::string RepoURL;
  download::Credential Credential;                   // the user name ("tavrin") and the token, sent as Basic
  std::function<void(const std::string&)> Register;  // registers a further secret with the redactor
};

struct PushRequest {
  std::string Repo;
  std::string Path;                // the file of this call (the first one for multi-file)
  std::vector<std::string> Files;  // all files for multi-file, else empty
  PushTarget Target;
  std::map<std::string, std::string> Options;  // one entry per PushOption
};

struct Artifact {
  std::string Name;
  std::string Version;
  std::string Path;  // empty: the request's Path
};

struct PushResult {
  std::vector<Artifact> Artifacts;
};

struct PushOption {
  std::string Name;  // the flag name without dashes, also the key in Options
  std::string Usage;
  bool Bool = false;  // the flag takes no value
  std::string Default;
};

// The format can upload: it gets a `push` subcommand. The registry checks
// that this and PushKind agree.
class Pusher {
 public:
  virtual ~Pusher() = default;
  virtual base::Result<PushResult> Push(const base::Context& ctx, const PushRequest& req) const = 0;
};

// Extra flags of the format's push subcommand.
class PushOptioner {
 public:
  virtual ~PushOptioner() = default;
  virtual std::vector<PushOption> PushOptions() const = 0;
};

// Where a download reads from. The Fetcher holds the HTTP client, the
// credential and the repository URL (Fetcher->RepoURL, of the same form as
// PushTarget::RepoURL), which is the one a format builds its addresses on.
struct DownloadTarget {
  std::shared_ptr<download::Fetcher> Fetcher;
  std::function<void(const std::string&)> Register;  // registers a further secret with the redactor
};

struct DownloadRequest {
  std::string Repo;
  std::string Name;
  std::string Version;  // empty: the newest the format knows
  std::string Dir;
  bool Overwrite = false;
  DownloadTarget Target;
  std::map<std::string, std::string> Options;
};

struct Downloaded {
  std::string Name;
  std::string Version;
  download::Result File;
};

struct DownloadResult {
  std::vector<Downloaded> Files;
};

struct DownloadOption {
  std::string Name;
  std::string Usage;
  std::string Default;
  bool Secret = false;  // registered with the redactor before use
};

struct DownloadSpec {
  std::string Name;  // the argument's name in the usage line
  std::string Long;  // the subcommand's long help
};

// The format can download: it gets a `download` subcommand.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual base::Result<DownloadResult> Download(const base::Context& ctx, const DownloadRequest& req) const = 0;
};

class DownloadDescriber {
 public:
  virtual ~DownloadDescriber() = default;
  virtual ::tav::format::DownloadSpec DownloadSpec() const = 0;
};

class DownloadOptioner {
 public:
  virtual ~DownloadOptioner() = default;
  virtual std::vector<DownloadOption> DownloadOptions() const = 0;
};

}  // namespace tav::format
