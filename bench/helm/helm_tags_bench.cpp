// tav download helm --mode oci without --version against a registry whose
// tag list is long: pages of 4 MiB, each of about 250,000 tags that are no
// version, the last page holding one release. Prints the wall time and the
// peak resident memory; the goal is a peak of a few pages at most, whatever
// the number of pages (only the newest version is kept while they stream
// in, and a refusal names ten tags).
//
// Before the listing streamed, 200 such pages took 3.7 GB and 310 s, and
// the refusal of 40 pages without a version was a line of 99 MB. Measured
// after it on the shared 8-core build machine (busy), -O2 build, fastest of
// three rounds: 5 pages 2.4 s with a peak of 49.3 MiB, 40 pages (10.5
// million tags) 15.8 s with a peak of 48.8 MiB. What is left per page is
// mostly the copies of the answer body in the HTTP client.
//
//   build/rel/bench/helm/bench_helm_tags [pages]
//   (default 40, at most 200). Every figure is the fastest of
//   TAV_BENCH_ROUNDS rounds (default 3); the peak memory is the largest.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "benchutil/runner.h"
#include "testutil/digest.h"
#include "testutil/rawhttp.h"

namespace {

using tav::benchutil::BinaryDir;
using tav::benchutil::Run;
using tav::benchutil::Spawn;

constexpr std::size_t kPageBytes = 4 << 20;

// A page of tags of about kPageBytes, "b<n>" (every page the same, so that
// the server's time stays out of the figures), and on the last page the
// release 1.0.0 at the end.
std::string Page(bool last) {
  std::string out = R"({"name":"r/web","tags":[)";
  for (int n = 0; out.size() < kPageBytes - 64; ++n) {
    if (n) out += ',';
    out += "\"b" + std::to_string(n) + "\"";
  }
  if (last) out += ",\"1.0.0\"";
  return out + "]}";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  int pages = std::clamp(argc >= 2 ? std::atoi(argv[1]) : 40, 1, 200);
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::string dir = "/tmp/tav-bench-helm-tags-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");

  // The chart of the tag chosen: its manifest, config and archive.
  const std::string chart(4096, 'c'), config = R"({"apiVersion":"v2","name":"web","version":"1.0.0"})";
  auto sha = [](const std::string& s) { return "sha256:" + tav::testutil::HexDigest("sha256", s); };
  const std::string manifest =
      R"({"schemaVersion":2,"config":{"mediaType":"application/vnd.cncf.helm.config.v1+json","digest":")" +
      sha(config) + R"(","size":)" + std::to_string(config.size()) +
      R"(},"layers":[{"mediaType":"application/vnd.cncf.helm.chart.content.v1.tar+gzip","digest":")" + sha(chart) +
      R"(","size":)" + std::to_string(chart.size()) + "}]}";
  const std::string list = "/v2/r/web/tags/list";
  const std::string page_body = Page(false), last_body = Page(true);
  tav::testutil::RawHTTP srv([&](const tav::testutil::RawRequest& r) {
    using tav::testutil::RawHTTP;
    if (r.Target == "/v2/r/web/manifests/1.0.0") {
      return RawHTTP::Reply(200, manifest, "Content-Type: application/vnd.oci.image.manifest.v1+json\r\n");
    }
    if (r.Target == "/v2/r/web/blobs/" + sha(config)) return RawHTTP::Reply(200, config);
    if (r.Target == "/v2/r/web/blobs/" + sha(chart)) return RawHTTP::Reply(200, chart);
    if (!r.Target.starts_with(list)) return RawHTTP::Reply(404, "");
    auto at = r.Target.find("?p=");
    int page = at == std::string::npos ? 0 : std::atoi(r.Target.c_str() + at + 3);
    std::string link;
    if (page + 1 < pages) link = "Link: <" + list + "?p=" + std::to_string(page + 1) + ">; rel=\"next\"\r\n";
    return RawHTTP::Reply(200, page + 1 == pages ? last_body : page_body, link);
  });

  setenv("TAVRIN_TOKEN", "bench-token-0123456789", 1);
  setenv("TAVRIN_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
  setenv("TAVRIN_NO_UPDATE_NOTICE", "1", 1);
  std::string tav = BinaryDir() + "/app/tav";
  std::string host = srv.URL().substr(7);
  Run best;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(dir + "/out");
    Run t = Spawn({tav, "--hostname", host, "--type", "os", "--registry-url", srv.URL(), "download", "helm", "web",
                   "--repo", "r", "--mode", "oci", "--dir", dir + "/out"});
    if (!t.ok) return 1;
    if (i == 0 || t.seconds < best.seconds) best.seconds = t.seconds;
    best.peak_kib = std::max(best.peak_kib, t.peak_kib);
  }
  std::printf("%d pages of 4 MiB: tav download helm --mode oci %.2f s, peak %.1f MiB\n", pages, best.seconds,
              best.peak_kib / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
