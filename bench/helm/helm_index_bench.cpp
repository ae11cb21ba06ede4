// tav download helm choosing one chart from an index.yaml of 100,000 entries
// (about 60 MB), served on loopback, side by side in one run with
// `python3 -c 'yaml.load(..., CSafeLoader)'` of the same file. Prints the
// wall time and the peak resident memory of each; the goals are a time
// below Python's and a peak below twice the file.
//
// Measured on the shared 8-core build machine (busy), -O2 build, one round:
// 100,000 entries (50.8 MB), tav 1.17 s with a peak of 78.7 MiB (1.62 times
// the file: the index is held once, as read, and only the asked chart's
// entries are kept from its events); Python with CSafeLoader 32.3 s with a
// peak of 1.6 GiB (tav/python 0.04).
//
//   build/rel/bench/helm/bench_helm_index [entries]
//   (default 100000). Every figure is the fastest of TAV_BENCH_ROUNDS rounds
//   (default 3); the peak memory is the largest.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil/runner.h"
#include "testutil/digest.h"
#include "testutil/rawhttp.h"

namespace {

using tav::benchutil::BinaryDir;
using tav::benchutil::Run;
using tav::benchutil::Spawn;

// An index of n entries over 1,000 charts, as chart repositories write them;
// the chart "chart-0" holds the newest release 99.0.0.
std::string Index(int n, const std::string& digest) {
  std::string out = "apiVersion: v1\nentries:\n";
  const int charts = 1000;
  for (int c = 0; c < charts; ++c) {
    std::string name = "chart-" + std::to_string(c);
    out += "  " + name + ":\n";
    for (int v = 0; v < n / charts; ++v) {
      std::string version =
          (c == 0 && v == 1) ? "99.0.0" : std::to_string(v / 10) + "." + std::to_string(v % 10) + ".0";
      out +=
          "  - apiVersion: v2\n"
          "    appVersion: " +
          version +
          "\n"
          "    created: \"2026-01-01T00:00:00.000000000Z\"\n"
          "    description: A Helm chart for Kubernetes with a description of usual length\n"
          "    digest: " +
          (c == 0 && v == 1 ? digest : std::string(64, 'a')) +
          "\n"
          "    home: https://example.com/" +
          name +
          "\n"
          "    maintainers:\n"
          "    - email: team@example.com\n"
          "      name: team\n"
          "    name: " +
          name +
          "\n"
          "    sources:\n"
          "    - https://github.com/example/" +
          name +
          "\n"
          "    type: application\n"
          "    urls:\n"
          "    - charts/" +
          name + "-" + version +
          ".tgz\n"
          "    version: " +
          version + "\n";
    }
  }
  return out + "generated: \"2026-01-01T00:00:00Z\"\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  int entries = argc >= 2 ? std::atoi(argv[1]) : 100000;
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::string dir = "/tmp/tav-bench-helm-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");

  const std::string chart = std::string(4096, 'c');
  const std::string index = Index(entries, tav::testutil::HexDigest("sha256", chart));
  std::ofstream(dir + "/index.yaml", std::ios::binary) << index;
  std::printf("index.yaml: %d entries, %.1f MB\n", entries, static_cast<double>(index.size()) / 1e6);
  tav::testutil::RawHTTP srv([&](const tav::testutil::RawRequest& r) {
    if (r.Target.ends_with("/index.yaml")) return tav::testutil::RawHTTP::Reply(200, index);
    if (r.Target.ends_with("/charts/chart-0-99.0.0.tgz")) return tav::testutil::RawHTTP::Reply(200, chart);
    return tav::testutil::RawHTTP::Reply(404, "");
  });

  setenv("TAVRIN_TOKEN", "bench-token-0123456789", 1);
  setenv("TAVRIN_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
  setenv("TAVRIN_NO_UPDATE_NOTICE", "1", 1);
  std::string tav = BinaryDir() + "/app/tav";
  std::string host = srv.URL().substr(7);
  const char* script =
      "import sys, yaml\n"
      "loader = getattr(yaml, 'CSafeLoader', yaml.SafeLoader)\n"
      "with open(sys.argv[1], 'rb') as f: doc = yaml.load(f, Loader=loader)\n"
      "es = doc['entries']['chart-0']\n";
  Run best_tav, best_py;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(dir + "/out");
    Run t = Spawn({tav, "--hostname", host, "--type", "os", "--registry-url", srv.URL(), "download", "helm", "chart-0",
                   "--repo", "r", "--dir", dir + "/out"});
    Run p = Spawn({"/usr/bin/python3", "-c", script, dir + "/index.yaml"});
    if (!t.ok || !p.ok) return 1;
    if (i == 0 || t.seconds < best_tav.seconds) best_tav.seconds = t.seconds;
    if (i == 0 || p.seconds < best_py.seconds) best_py.seconds = p.seconds;
    best_tav.peak_kib = std::max(best_tav.peak_kib, t.peak_kib);
    best_py.peak_kib = std::max(best_py.peak_kib, p.peak_kib);
  }
  double mib = static_cast<double>(index.size()) / (1 << 20);
  std::printf("tav download helm   %.2f s, peak %.1f MiB (%.2f x the file)\n", best_tav.seconds,
              best_tav.peak_kib / 1024.0, best_tav.peak_kib / 1024.0 / mib);
  std::printf("python3 yaml.load   %.2f s, peak %.1f MiB\n", best_py.seconds, best_py.peak_kib / 1024.0);
  std::printf("tav/python          %.2f\n", best_tav.seconds / best_py.seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
