// tav push and tav download of a large PyPI wheel, Cargo crate, Go module
// zip, RubyGems gem, Maven jar and NuGet package over loopback, side by side
// with curl. Every digest below is computed in this process with the
// library tav uses (OpenSSL, 1 MiB reads; coreutils' sha256sum is several
// times slower).
//
// Push is set against the floor the protocol sets: the digests the request
// must carry before its first data byte (PyPI's form holds the file's
// SHA-256 before the file, Go's PUT carries it in Content-Sha256; Cargo's
// frame, RubyGems' POST, Maven's PUT and NuGet's form carry none), then
// `curl -T` of the file. The bodies tav sends are the file plus at most a
// few KiB of form or frame (Maven also PUTs the small .pom).
//
// Download is set against `curl -o` plus the hashing the format asks for:
// SHA-256 for the `#sha256=` of a PyPI link, the `cksum` of a Cargo index
// line and the compact index's checksum of a gem, SHA-512 for the sidecar
// next to a Maven file. NuGet's flat container and the Go proxy publish no
// digest: there the baseline is curl alone (for Go, of the .info, .mod and
// .zip; tav checks the zip's entries instead).
//
// Uploads go to the sink of benchutil/sink.h; downloads come from a server
// that streams the fixture files from disk (the page cache, once written).
//
//   build/<dir>/bench/formats/bench_formats [size-in-MiB] [pypi,cargo,go,ruby,maven,nuget]
//   (default: TAV_BENCH_MIB or 1024, all six). Every figure is the fastest
//   of TAV_BENCH_ROUNDS rounds (default 3); the peak memory is the largest.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil/runner.h"
#include "benchutil/sink.h"
#include "formats/files.h"

namespace {

using tav::benchformats::Best;
using tav::benchformats::FileServer;
using tav::benchformats::Kind;
using tav::benchformats::Tav;
using tav::benchformats::TavEnv;
using tav::benchformats::WriteArchive;
using tav::benchutil::HashFile;
using tav::benchutil::Run;
using tav::benchutil::Sink;
using tav::benchutil::Spawn;

// One format: how to make its file, how to serve it for a download, and
// the arguments of tav's push and download.
struct Format {
  std::string name;
  std::string file;         // the fixture's file name
  bool push_digest = true;  // the request carries the SHA-256 before the data
  bool download_digest = true;
  const char* digest = "sha256";  // the one a download is checked with
  std::function<bool(const std::string& path, uint64_t size)> make;
  // Sets up the sink (push) and the server (download) for the file whose
  // digest (hex) is sum.
  std::function<void(Sink&, FileServer&, const std::string& path, const std::string& sum)> serve;
  std::vector<std::string> push, download;
  // What curl fetches for the download baseline: (URL path, output file name).
  std::vector<std::pair<std::string, std::string>> fetch;
};

std::vector<Format> Formats() {
  std::vector<Format> out;
  out.push_back({
      .name = "pypi",
      .file = "bigwheel-1.0.0-py3-none-any.whl",
      .make =
          [](const std::string& path, uint64_t size) {
            return WriteArchive(path, Kind::kZip,
                                {{"bigwheel-1.0.0.dist-info/METADATA",
                                  "Metadata-Version: 2.1\nName: bigwheel\nVersion: 1.0.0\nSummary: A large wheel\n"},
                                 {"bigwheel-1.0.0.dist-info/WHEEL",
                                  "Wheel-Version: 1.0\nGenerator: bench\nRoot-Is-Purelib: true\nTag: py3-none-any\n"}},
                                "bigwheel/blob.bin", size);
          },
      .serve =
          [](Sink&, FileServer& srv, const std::string& path, const std::string& sha256) {
            std::string f = "bigwheel-1.0.0-py3-none-any.whl";
            srv.Text("/py/simple/bigwheel/",
                     "<html><body><a href=\"" + f + "#sha256=" + sha256 + "\">" + f + "</a></body></html>\n");
            srv.File("/py/simple/bigwheel/" + f, path);
          },
      .push = {"push", "pypi", "@FILE", "--repo", "py"},
      .download = {"download", "pypi", "bigwheel", "--repo", "py"},
      .fetch = {{"/py/simple/bigwheel/bigwheel-1.0.0-py3-none-any.whl", "out.whl"}},
  });
  out.push_back({
      .name = "cargo",
      .file = "bigcrate-1.0.0.crate",
      .push_digest = false,
      .make =
          [](const std::string& path, uint64_t size) {
            return WriteArchive(path, Kind::kTarGz,
                                {{"bigcrate-1.0.0/Cargo.toml",
                                  "[package]\nname = \"bigcrate\"\nversion = \"1.0.0\"\nedition = \"2021\"\n"
                                  "description = \"A large crate\"\nlicense = \"MIT\"\n"},
                                 {"bigcrate-1.0.0/src/lib.rs", "pub fn f() {}\n"}},
                                "bigcrate-1.0.0/blob.bin", size);
          },
      .serve =
          [](Sink& sink, FileServer& srv, const std::string& path, const std::string& sha256) {
            sink.Answer("/crates/config.json",
                        "{\"dl\":\"" + sink.URL() + "/crates/dl\",\"api\":\"" + sink.URL() + "/crates\"}");
            srv.Text("/crates/config.json",
                     "{\"dl\":\"" + srv.URL() + "/crates/dl\",\"api\":\"" + srv.URL() + "/crates\"}");
            srv.Text("/crates/bi/gc/bigcrate", "{\"name\":\"bigcrate\",\"vers\":\"1.0.0\",\"deps\":[],\"cksum\":\"" +
                                                   sha256 + "\",\"features\":{},\"yanked\":false}\n");
            srv.File("/crates/dl/bigcrate/1.0.0/download", path);
          },
      .push = {"push", "cargo", "@FILE", "--repo", "crates"},
      .download = {"download", "cargo", "bigcrate", "--repo", "crates"},
      .fetch = {{"/crates/dl/bigcrate/1.0.0/download", "out.crate"}},
  });
  out.push_back({
      .name = "go",
      .file = "big-v1.0.0.zip",
      .download_digest = false,
      .make =
          [](const std::string& path, uint64_t size) {
            return WriteArchive(path, Kind::kZip,
                                {{"example.test/big@v1.0.0/go.mod", "module example.test/big\n\ngo 1.19\n"},
                                 {"example.test/big@v1.0.0/big.go", "package big\n"}},
                                "example.test/big@v1.0.0/blob.bin", size);
          },
      .serve =
          [](Sink&, FileServer& srv, const std::string& path, const std::string&) {
            std::string at = "/mods/example.test/big/@v/";
            srv.Text(at + "list", "v1.0.0\n");
            srv.Text(at + "v1.0.0.info", "{\"Version\":\"v1.0.0\",\"Time\":\"2024-01-01T00:00:00Z\"}\n");
            srv.Text(at + "v1.0.0.mod", "module example.test/big\n\ngo 1.19\n");
            srv.File(at + "v1.0.0.zip", path);
          },
      .push = {"push", "go", "@FILE", "--repo", "mods"},
      .download = {"download", "go", "example.test/big", "--repo", "mods"},
      .fetch = {{"/mods/example.test/big/@v/v1.0.0.info", "out.info"},
                {"/mods/example.test/big/@v/v1.0.0.mod", "out.mod"},
                {"/mods/example.test/big/@v/v1.0.0.zip", "out.zip"}},
  });
  out.push_back({
      .name = "ruby",
      .file = "biggem-1.0.0.gem",
      .push_digest = false,
      .make =
          [](const std::string& path, uint64_t size) {
            // tav sends a gem as it is; the members only have the gem's names.
            return WriteArchive(path, Kind::kTar, {{"metadata.gz", "name: biggem\n"}, {"checksums.yaml.gz", "{}\n"}},
                                "data.tar.gz", size);
          },
      .serve =
          [](Sink&, FileServer& srv, const std::string& path, const std::string& sha256) {
            srv.Text("/gems/info/biggem", "---\n1.0.0 |checksum:" + sha256 + "\n");
            srv.File("/gems/gems/biggem-1.0.0.gem", path);
          },
      .push = {"push", "ruby", "@FILE", "--repo", "gems"},
      .download = {"download", "ruby", "biggem", "--repo", "gems"},
      .fetch = {{"/gems/gems/biggem-1.0.0.gem", "out.gem"}},
  });
  out.push_back({
      .name = "maven",
      .file = "big-1.0.0.jar",
      .push_digest = false,
      .digest = "sha512",
      .make =
          [](const std::string& path, uint64_t size) {
            std::ofstream(std::filesystem::path(path).parent_path() / "big-1.0.0.pom")
                << "<project xmlns=\"http://maven.apache.org/POM/4.0.0\"><modelVersion>4.0.0</modelVersion>"
                   "<groupId>com.example</groupId><artifactId>big</artifactId><version>1.0.0</version></project>\n";
            return WriteArchive(path, Kind::kZip, {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"}}, "blob.bin",
                                size);
          },
      .serve =
          [](Sink&, FileServer& srv, const std::string& path, const std::string& sha512) {
            std::string at = "/mvn/com/example/big/";
            srv.Text(at + "maven-metadata.xml",
                     "<metadata><groupId>com.example</groupId><artifactId>big</artifactId><versioning>"
                     "<latest>1.0.0</latest><release>1.0.0</release><versions><version>1.0.0</version></versions>"
                     "</versioning></metadata>\n");
            srv.File(at + "1.0.0/big-1.0.0.jar", path);
            srv.Text(at + "1.0.0/big-1.0.0.jar.sha512", sha512 + "\n");
          },
      .push = {"push", "maven", "@FILE", "@DIR/big-1.0.0.pom", "--repo", "mvn"},
      .download = {"download", "maven", "com.example:big", "--repo", "mvn"},
      .fetch = {{"/mvn/com/example/big/1.0.0/big-1.0.0.jar", "out.jar"}},
  });
  out.push_back({
      .name = "nuget",
      .file = "Big.Pkg.1.0.0.nupkg",
      .push_digest = false,
      .download_digest = false,
      .make =
          [](const std::string& path, uint64_t size) {
            return WriteArchive(
                path, Kind::kZip,
                {{"_rels/.rels", "<Relationships/>"},
                 {"Big.Pkg.nuspec",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><package "
                  "xmlns=\"http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd\"><metadata><id>Big.Pkg</id>"
                  "<version>1.0.0</version><authors>bench</authors><description>A large package</description>"
                  "</metadata></package>\n"},
                 {"[Content_Types].xml", "<Types/>"}},
                "lib/net8.0/blob.bin", size);
          },
      .serve =
          [](Sink& sink, FileServer& srv, const std::string& path, const std::string&) {
            auto index = [](const std::string& url) {
              return "{\"version\":\"3.0.0\",\"resources\":[{\"@id\":\"" + url +
                     "/nupkgs/v3/api/v2/package/\",\"@type\":\"PackagePublish/2.0.0\"},{\"@id\":\"" + url +
                     "/nupkgs/v3/flat/\",\"@type\":\"PackageBaseAddress/3.0.0\"}]}";
            };
            sink.Answer("/nupkgs/v3/index.json", index(sink.URL()));
            srv.Text("/nupkgs/v3/index.json", index(srv.URL()));
            srv.Text("/nupkgs/v3/flat/big.pkg/index.json", "{\"versions\":[\"1.0.0\"]}");
            srv.File("/nupkgs/v3/flat/big.pkg/1.0.0/big.pkg.1.0.0.nupkg", path);
          },
      .push = {"push", "nuget", "@FILE", "--repo", "nupkgs"},
      .download = {"download", "nuget", "Big.Pkg", "--repo", "nupkgs"},
      .fetch = {{"/nupkgs/v3/flat/big.pkg/1.0.0/big.pkg.1.0.0.nupkg", "out.nupkg"}},
  });
  return out;
}

struct Figures {
  Run tav_push, curl_up, tav_down, curl_down;
  double digest_s = 0, hash_s = 0, sync_s = 0;
  uint64_t body = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  const char* mib_env = std::getenv("TAV_BENCH_MIB");
  uint64_t mib = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024;
  std::string only = argc >= 3 ? "," + std::string(argv[2]) + "," : "";
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  if (mib == 0) {
    std::fprintf(stderr, "usage: bench_formats [size-in-MiB] [pypi,cargo,go,ruby,maven,nuget]\n");
    return 2;
  }
  std::string dir = "/tmp/tav-bench-formats-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");
  std::vector<Format> formats;
  for (auto& f : Formats()) {
    if (only.empty() || only.find("," + f.name + ",") != std::string::npos) formats.push_back(std::move(f));
  }
  Sink sink;
  FileServer srv;
  auto env = TavEnv(dir);
  std::vector<Figures> figs(formats.size());
  bool all_ok = true;
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const Format& f = formats[i];
    Figures& g = figs[i];
    std::string path = dir + "/" + f.file;
    std::printf("%s: making a %llu MiB %s ...\n", f.name.c_str(), static_cast<unsigned long long>(mib), f.file.c_str());
    std::fflush(stdout);
    if (!f.make(path, mib << 20)) return 1;
    std::string sum;
    HashFile(path, EVP_get_digestbyname(f.digest), &sum);
    f.serve(sink, srv, path, sum);
    auto args = [&](const std::string& registry, const std::vector<std::string>& cmd) {
      auto a = Tav(srv.URL(), registry);
      for (const auto& c : cmd) a.push_back(c == "@FILE" ? path : c.rfind("@DIR", 0) == 0 ? dir + c.substr(4) : c);
      return a;
    };
    auto push = args(sink.URL(), f.push);
    auto down = args(srv.URL(), f.download);
    down.insert(down.end(), {"--dir", dir + "/tav-out", "--force"});
    std::vector<std::string> curl_down = {"/usr/bin/curl", "-sSf"};
    for (const auto& [at, name] : f.fetch) curl_down.insert(curl_down.end(), {"-o", dir + "/" + name, srv.URL() + at});
    std::string fetched = dir + "/" + f.fetch.back().second;
    for (int round = 0; round < rounds; ++round) {
      bool first = round == 0;
      Best(g.tav_push, Spawn(push, env), first);
      g.body = sink.LastBody();
      Best(g.curl_up, Spawn({"/usr/bin/curl", "-sSf", "-T", path, sink.URL() + "/upload"}), first);
      double d = f.push_digest ? HashFile(path, EVP_sha256()) : 0;
      g.digest_s = first ? d : std::min(g.digest_s, d);
      Best(g.tav_down, Spawn(down, env), first);
      Best(g.curl_down, Spawn(curl_down), first);
      double h = f.download_digest ? HashFile(fetched, EVP_get_digestbyname(f.digest)) : 0;
      g.hash_s = first ? h : std::min(g.hash_s, h);
      Run synced = Spawn({"/usr/bin/sync", fetched});
      g.sync_s = first ? synced.seconds : std::min(g.sync_s, synced.seconds);
      std::filesystem::remove_all(dir + "/tav-out");
      for (const auto& [at, name] : f.fetch) std::filesystem::remove(dir + "/" + name);
    }
    std::filesystem::remove(path);
    all_ok = all_ok && g.tav_push.ok && g.tav_down.ok;
  }
  std::filesystem::remove_all(dir);

  std::printf("\n%llu MiB files, fastest of %d rounds, times in seconds, peaks in KiB\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("goals: push at most 1.15x the floor; download at least 0.9x the speed of curl plus hashing\n");
  std::printf("(tav/base at most 1.11); peak memory flat in the file size (compare two sizes)\n\n");
  std::printf("%-6s %-9s %8s %8s %8s %8s %10s  %8s\n", "format", "transfer", "tav", "digest", "curl", "base",
              "tav/base", "tav peak");
  for (std::size_t i = 0; i < formats.size(); ++i) {
    const Format& f = formats[i];
    const Figures& g = figs[i];
    double floor = g.digest_s + g.curl_up.seconds;
    double goal_up = 1.15, goal_down = 1 / 0.9;
    auto mark = [](bool ok, double ratio, double goal) {
      return !ok ? "  FAILED" : ratio <= goal ? "  ok" : "  MISSED";
    };
    std::printf("%-6s %-9s %8.2f %8.2f %8.2f %8.2f %10.2f  %8ld%s  (body %llu bytes)\n", f.name.c_str(), "push",
                g.tav_push.seconds, g.digest_s, g.curl_up.seconds, floor, g.tav_push.seconds / floor,
                g.tav_push.peak_kib, mark(g.tav_push.ok && g.curl_up.ok, g.tav_push.seconds / floor, goal_up),
                static_cast<unsigned long long>(g.body));
    double base = g.curl_down.seconds + g.hash_s;
    std::printf("%-6s %-9s %8.2f %8.2f %8.2f %8.2f %10.2f  %8ld%s\n", f.name.c_str(), "download", g.tav_down.seconds,
                g.hash_s, g.curl_down.seconds, base, g.tav_down.seconds / base, g.tav_down.peak_kib,
                mark(g.tav_down.ok && g.curl_down.ok, g.tav_down.seconds / base, goal_down));
    std::printf("%-6s %-9s %8s %8.2f %8s %8.2f %10.2f  (base plus sync(1) of curl's file: tav syncs its own)\n", "", "",
                "sync", g.sync_s, "", base + g.sync_s, g.tav_down.seconds / (base + g.sync_s));
  }
  std::printf("\npush: digest = SHA-256 of the file where the request carries it before the data\n");
  std::printf("  (pypi, go); curl = curl -T of the file; base = the floor, digest then curl\n");
  std::printf("download: digest = SHA-256 of curl's file (maven: SHA-512; go, nuget: none published);\n");
  std::printf("  curl = curl -o (go: of the .info, .mod and .zip); base = curl then digest. tav writes\n");
  std::printf("  its file to disk (fsync) before it renames it into place, curl does not: the sync line\n");
  std::printf("  adds sync(1) of curl's file to the base\n");
  return all_ok ? 0 : 1;
}
