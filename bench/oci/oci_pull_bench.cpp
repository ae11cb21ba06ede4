// tav download docker of a 5-layer image (500 MiB by default) from Debian's
// docker-registry on loopback, side by side in one run with `skopeo copy
// docker://... oci:...` of the same image. Prints the wall time of each, the
// ratio, and the peak resident memory of each program, which for tav must
// not grow with the image.
//
// tav fetches one blob at a time, as it is built to; skopeo copies the layers
// in parallel (up to 6 at once). On loopback the registry serves from its
// page cache and both are bound by hashing and writing, so the parallel
// copy mostly buys overlap of one layer's hashing with another's transfer.
//
// Measured on the shared 8-core build machine (busy), plain -O2 build, fastest
// of 2 rounds: 500 MiB, tav 2.22 s with a peak of 15.9 MiB, skopeo 1.96 s with
// 23.4 MiB (tav/skopeo 1.13); 50 MiB, tav 0.43 s and 15.1 MiB, skopeo 0.38 s.
// tav's memory stays flat in the image size; the tenth or so it lags is the
// layers skopeo fetches side by side.
//
//   build/rel/bench/oci/bench_oci_pull [size-in-MiB]
//   (default 500). Every figure is the fastest of TAV_BENCH_ROUNDS rounds
//   (default 3); the peak memory is the largest.
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "benchutil/runner.h"
#include "testutil/digest.h"
#include "testutil/registry.h"

namespace {

using tav::benchutil::BinaryDir;
using tav::benchutil::Run;
using tav::benchutil::Spawn;

// Writes size incompressible-looking bytes into a blob of the layout; its digest.
std::string WriteBlob(const std::string& layout, uint64_t size, uint64_t seed) {
  std::string tmp = layout + "/blob.tmp";
  std::ofstream out(tmp, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint64_t off = 0; off < size; off += buf.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(buf.data() + i, &x, std::min<size_t>(8, n - i));
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md, buf.data(), n);
  }
  out.close();
  unsigned char sum[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  std::string hex = tav::base::Hex(std::string_view(reinterpret_cast<const char*>(sum), len));
  std::filesystem::rename(tmp, layout + "/blobs/sha256/" + hex);
  return "sha256:" + hex;
}

std::string WriteBytes(const std::string& layout, const std::string& data) {
  std::string hex = tav::testutil::HexDigest("sha256", data);
  std::ofstream(layout + "/blobs/sha256/" + hex, std::ios::binary) << data;
  return "sha256:" + hex;
}

// An OCI layout of one image with five layers of size/5 bytes each.
void WriteLayout(const std::string& layout, uint64_t size) {
  std::filesystem::create_directories(layout + "/blobs/sha256");
  std::ofstream(layout + "/oci-layout") << R"({"imageLayoutVersion":"1.0.0"})";
  std::string layers, diff_ids;
  for (int i = 0; i < 5; ++i) {
    uint64_t n = size / 5;
    std::string d = WriteBlob(layout, n, static_cast<uint64_t>(i) + 1);
    layers += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar+gzip","digest":")" +
              d + R"(","size":)" + std::to_string(n) + "}";
    diff_ids += std::string(i ? "," : "") + "\"" + d + "\"";
  }
  std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[)" + diff_ids + "]}}";
  std::string cd = WriteBytes(layout, config);
  std::string manifest =
      R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
      cd + R"(","size":)" + std::to_string(config.size()) + R"(},"layers":[)" + layers + "]}";
  std::string md = WriteBytes(layout, manifest);
  std::ofstream(layout + "/index.json")
      << R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" << md
      << R"(","size":)" << manifest.size() << R"(,"annotations":{"org.opencontainers.image.ref.name":"1"}}]})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  uint64_t mib = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 500;
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  std::string dir = "/tmp/tav-bench-oci-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");
  std::string token = "bench-token-0123456789";

  tav::testutil::RegistryPeer reg;
  if (std::string err = reg.Start("tavrin", token); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  std::printf("preparing a 5-layer image of %llu MiB ...\n", static_cast<unsigned long long>(mib));
  std::fflush(stdout);
  WriteLayout(dir + "/src", mib << 20);
  std::ofstream(dir + "/auth.json") << reg.AuthFile("tavrin", token);
  std::string skopeo = "/usr/bin/skopeo";
  std::string image = reg.Host() + "/r/bench/img:1";
  Run seed = Spawn({skopeo, "copy", "-q", "--authfile", dir + "/auth.json", "--dest-tls-verify=false",
                    "oci:" + dir + "/src:1", "docker://" + image});
  if (!seed.ok) return 1;

  setenv("TAVRIN_TOKEN", token.c_str(), 1);
  setenv("TAVRIN_CONFIG_DIR", (dir + "/cfg").c_str(), 1);
  setenv("TAVRIN_NO_UPDATE_NOTICE", "1", 1);
  std::string tav = BinaryDir() + "/app/tav";
  Run best_tav, best_skopeo;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::remove_all(dir + "/out");
    Run t = Spawn({tav, "--hostname", reg.Host(), "--type", "os", "--registry-url", reg.URL(), "download", "docker",
                   "bench/img:1", "--repo", "r", "--dir", dir + "/out"});
    std::filesystem::remove_all(dir + "/skopeo");
    Run s = Spawn({skopeo, "copy", "-q", "--authfile", dir + "/auth.json", "--src-tls-verify=false",
                   "docker://" + image, "oci:" + dir + "/skopeo:1"});
    if (!t.ok || !s.ok) return 1;
    if (i == 0 || t.seconds < best_tav.seconds) best_tav.seconds = t.seconds;
    if (i == 0 || s.seconds < best_skopeo.seconds) best_skopeo.seconds = s.seconds;
    best_tav.peak_kib = std::max(best_tav.peak_kib, t.peak_kib);
    best_skopeo.peak_kib = std::max(best_skopeo.peak_kib, s.peak_kib);
  }
  std::printf("pull of %llu MiB in 5 layers, fastest of %d rounds:\n", static_cast<unsigned long long>(mib), rounds);
  std::printf("  tav download docker  %7.2f s  peak %6ld KiB\n", best_tav.seconds, best_tav.peak_kib);
  std::printf("  skopeo copy          %7.2f s  peak %6ld KiB\n", best_skopeo.seconds, best_skopeo.peak_kib);
  std::printf("  time ratio tav/skopeo %.2f\n", best_tav.seconds / best_skopeo.seconds);
  reg.Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
