// tav push docker of a 5-layer image (500 MiB by default) as an OCI image
// layout to Debian's docker-registry on loopback, side by side in one run
// with `skopeo copy oci:<layout> docker://...` of the same layout. Prints the
// wall time and the peak resident memory of each program next to the goals:
// tav at least as fast as skopeo, and tav's peak near one upload chunk
// (8 MiB), under 64 MiB, whatever the image size.
//
// The image is made by umoci from files of random bytes, one layer per file,
// so the layers do not compress. Every round starts a registry of its own
// (fresh storage on a new port) and pushes each program to its own
// repository: neither finds a blob already there, and skopeo cannot mount a
// blob that its blob-info cache saw pushed in an earlier round. The bytes the
// registry read while a program pushed are checked to be at least the
// image's size, so a push that skipped its blobs cannot pass for a fast one.
//
// Measured on the shared 8-core build machine (busy, load 8-16), -O2 build,
// fastest of 3 rounds: 500 MiB, tav 3.66 s with a peak of 30.7 MiB, skopeo
// 2.61 s with 22.9 MiB (tav/skopeo 1.40, the speed goal missed); 50 MiB, tav
// 0.72 s and 30.8 MiB, skopeo 0.95 s; 2000 MiB (one round), tav 18.4 s and
// 30.7 MiB, skopeo 12.9 s. tav's peak does not grow with the image; about
// 16 MiB of it is the buffer the layout's index.json is read into (sized by
// its cap, not by the file), the chunks themselves are streamed from the
// file. tav sends one blob at a time in 8 MiB PATCHes, and this registry
// takes one request's bytes at about 200 MB/s on one core (hashing and
// writing them), waits about 10 ms to close each chunk, and tav reads each
// blob once to check its digest before sending it; skopeo sends the five
// layers at once, one streamed PATCH each, so the registry's work spreads
// over several cores.
//
//   build/rel/bench/dockerpush/bench_docker_push [size-in-MiB]
//   (default 500; 50 for a quick run). Every time is the fastest of
//   TAV_BENCH_ROUNDS rounds (default 3); the peak memory is the largest.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "benchutil/runner.h"
#include "testutil/process.h"
#include "testutil/registry.h"
#include "testutil/tempdir.h"

namespace {

using tav::benchutil::BinaryDir;
using tav::benchutil::Run;
using tav::benchutil::Spawn;

constexpr int kLayers = 5;
constexpr long kPeakGoalKiB = 64 * 1024;

bool Umoci(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/umoci"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tav::testutil::Run({.argv = argv, .timeout = std::chrono::minutes(10)});
  if (r.exit_code != 0) std::fprintf(stderr, "umoci %s failed: %s\n", args[0].c_str(), r.err.c_str());
  return r.exit_code == 0;
}

// A file of size random bytes.
bool WriteRandom(const std::string& path, uint64_t size) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::ofstream out(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  for (uint64_t left = size; left > 0 && random && out;) {
    auto n = static_cast<std::streamsize>(std::min<uint64_t>(buf.size(), left));
    random.read(buf.data(), n);
    out.write(buf.data(), n);
    left -= static_cast<uint64_t>(n);
  }
  return random && out.good();
}

// An OCI layout holding image ":1" of kLayers layers, each one file of
// size / kLayers random bytes.
bool MakeImage(const std::string& work, uint64_t size) {
  std::string layout = work + "/layout";
  if (!Umoci({"init", "--layout", layout}) || !Umoci({"new", "--image", layout + ":1"})) return false;
  for (int i = 0; i < kLayers; ++i) {
    std::string file = work + "/layer-" + std::to_string(i);
    if (!WriteRandom(file, size / kLayers)) return false;
    if (!Umoci({"insert", "--rootless", "--image", layout + ":1", file, "/layer-" + std::to_string(i)})) return false;
    std::remove(file.c_str());
  }
  return Umoci({"gc", "--layout", layout});
}

// The process id of the registry that runs with config, or 0: the peer
// keeps its own to itself, and its config file is unique to it.
long RegistryPid(const std::string& config) {
  long found = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  while (dirent* e = readdir(proc)) {
    long pid = std::atol(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (cmdline.find(config) != std::string::npos) found = pid;
  }
  closedir(proc);
  return found;
}

// The bytes the process has read so far, sockets included.
uint64_t ReadBytes(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

struct Measured {
  Run best;
  uint64_t min_read = UINT64_MAX;  // the fewest bytes the registry read during one of its pushes
  void Add(const Run& r, uint64_t read) {
    if (best.seconds == 0 || r.seconds < best.seconds) best.seconds = r.seconds;
    best.peak_kib = std::max(best.peak_kib, r.peak_kib);
    min_read = std::min(min_read, read);
  }
};

double MiB(double bytes) { return bytes / (1 << 20); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  uint64_t mib = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 500;
  if (mib < kLayers) {
    std::fprintf(stderr, "usage: %s [size-in-MiB, at least %d]\n", argv[0], kLayers);
    return 2;
  }
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  uint64_t size = mib << 20;
  tav::testutil::TempDir work;
  std::printf("preparing a %d-layer image of %llu MiB of random bytes with umoci ...\n", kLayers,
              static_cast<unsigned long long>(mib));
  std::fflush(stdout);
  if (!MakeImage(work.path(), size)) return 1;
  std::string layout = work.Join("layout");

  std::string token = "bench-token-0123456789";
  setenv("TAVRIN_TOKEN", token.c_str(), 1);
  setenv("TAVRIN_CONFIG_DIR", work.Join("cfg").c_str(), 1);
  setenv("TAVRIN_NO_UPDATE_NOTICE", "1", 1);
  std::string tav = BinaryDir() + "/app/tav";
  Measured tav_push, skopeo_copy;
  for (int i = 0; i < rounds; ++i) {
    tav::testutil::RegistryPeer reg;
    if (std::string err = reg.Start("tavrin", token); !err.empty()) {
      std::fprintf(stderr, "%s\n", err.c_str());
      return 1;
    }
    long pid = RegistryPid(reg.Dir() + "/config.yml");
    if (pid == 0) {
      std::fprintf(stderr, "cannot find the registry's process\n");
      return 1;
    }
    std::string round = std::to_string(i + 1);
    auto push_tav = [&] {
      uint64_t before = ReadBytes(pid);
      Run r = Spawn({tav, "--hostname", reg.Host(), "--type", "os", "--registry-url", reg.URL(), "push", "docker",
                     layout, "--repo", "r", "--image", "bench/tav-" + round, "--tag", "1"});
      tav_push.Add(r, ReadBytes(pid) - before);
      return r.ok;
    };
    auto push_skopeo = [&] {
      uint64_t before = ReadBytes(pid);
      Run r = Spawn({"/usr/bin/skopeo", "copy", "-q", "--dest-tls-verify=false", "--dest-creds", "tavrin:" + token,
                     "oci:" + layout + ":1", "docker://" + reg.Host() + "/r/bench/skopeo-" + round + ":1"});
      skopeo_copy.Add(r, ReadBytes(pid) - before);
      return r.ok;
    };
    // Each goes first in every other round, so neither always meets the
    // page cache and the disk as the other left them.
    bool ok = i % 2 == 0 ? push_tav() && push_skopeo() : push_skopeo() && push_tav();
    if (!ok) return 1;
  }

  const Run& t = tav_push.best;
  const Run& s = skopeo_copy.best;
  std::printf("push of %llu MiB in %d layers to docker-registry on loopback, fastest of %d rounds:\n",
              static_cast<unsigned long long>(mib), kLayers, rounds);
  std::printf("  %-18s %8s %12s %18s\n", "", "time", "peak memory", "registry read");
  std::printf("  %-18s %6.2f s %8.1f MiB %14.1f MiB\n", "tav push docker", t.seconds, t.peak_kib / 1024.0,
              MiB(static_cast<double>(tav_push.min_read)));
  std::printf("  %-18s %6.2f s %8.1f MiB %14.1f MiB\n", "skopeo copy", s.seconds, s.peak_kib / 1024.0,
              MiB(static_cast<double>(skopeo_copy.min_read)));
  bool fast = t.seconds <= s.seconds, small = t.peak_kib < kPeakGoalKiB;
  std::printf("  goal: at least as fast as skopeo        tav/skopeo %.2f  %s\n", t.seconds / s.seconds,
              fast ? "met" : "MISSED");
  std::printf("  goal: peak near one 8 MiB chunk, < 64 MiB  %.1f MiB  %s\n", t.peak_kib / 1024.0,
              small ? "met" : "MISSED");
  // A push that sent less than the image did not upload every blob.
  if (tav_push.min_read < size || skopeo_copy.min_read < size) {
    std::fprintf(stderr, "a push sent fewer bytes than the image holds: a blob was not uploaded\n");
    return 1;
  }
  return 0;
}
