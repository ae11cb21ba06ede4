/*
 * Builds the OCI client for a repository URL's scheme and host, with the credentials and this
 * format's chunk size, and returns it with the repository path under that host.
 */
#include "base/format.h"
#include "base/url.h"
#include "format/docker/docker.h"

namespace tav::docker {

base::Result<Format::RegistryClient> Format::registryClient(
    const std::string& repo_url, std::shared_ptr<httpx::Transport> http, const std::string& username,
    const secret::String& password, std::function<void(const std::string&)> register_secret) const {
  auto u = base::url::Parse(repo_url);
  if (!u.ok() || u->host.empty()) return base::Errorf("the repository URL %q is not valid", repo_url);
  ociutil::Options o;
  o.Username = username;
  o.Password = password;
  o.Register = std::move(register_secret);
  o.ChunkSize = ChunkSize;
  auto client = ociutil::NewClient(u->scheme + "://" + u->host, std::move(http), std::move(o));
  if (!client.ok()) return client.error();
  // Slashes at both ends are trimmed: "/web/" becomes "web", and a bare host gives an empty path.
  std::string_view path = u->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return RegistryClient{*client, std::string(path)};
}

}  // namespace tav::docker
