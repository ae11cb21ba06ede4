// tav download npm and tav push npm with a 1 GiB file over loopback, side by
// side with curl: `curl -o` followed by `sha512sum` of the file (tav hashes
// while it writes) and `curl -T` of the tarball (tav sends it base64-encoded
// inside the publish document, after reading it once to inspect it). Prints
// the wall times, their ratios and tav's peak resident memory, which must not
// grow with the file.
//
// The upload has a floor that no client of the protocol can pass: both
// digests of the whole file stand in the document before its first base64
// byte, so the file is hashed to its end before the data can go, and the
// data is a third larger than the file. The "floor" lines measure it: SHA-1
// and SHA-512 of the tarball with the library tav uses (1 MiB reads, one
// thread each, side by side), and `curl -T` of the tarball's base64 text.
//
// Uploads go to a plain sink that reads the body in 1 MiB pieces, so neither
// curl nor tav waits for the server.
//
//   build/rel/bench/transfer/bench_transfer [size-in-MiB] [upload|download|both] [other-tav]
//   (default: 1024, both; other-tav: a second tav binary, say of an earlier
//   commit, whose upload is measured in the same run). Every figure is the
//   fastest of TAV_BENCH_ROUNDS rounds (default 3); the peak memory is the
//   largest.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil/runner.h"
#include "benchutil/sink.h"

namespace {

using tav::benchutil::BinaryDir;
using tav::benchutil::Fill;
using tav::benchutil::HashFile;
using tav::benchutil::Run;
using tav::benchutil::Sink;
using tav::benchutil::Spawn;

std::string Base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

// Writes the payload file and returns its SRI sha512.
std::string WritePayload(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha512(), nullptr);
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < size; off += buf.size()) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    Fill(buf.data(), n, off);
    out.write(buf.data(), static_cast<std::streamsize>(n));
    EVP_DigestUpdate(md, buf.data(), n);
  }
  unsigned char sum[64];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  return "sha512-" + Base64(sum, len);
}

// A .tgz holding package/package.json and the payload as package/blob,
// deflated without compression so that making it stays fast.
void WriteTarball(const std::string& path, const std::string& payload, uint64_t size) {
  gzFile gz = gzopen(path.c_str(), "wb0");
  auto header = [&](const std::string& name, uint64_t n) {
    char h[512] = {};
    std::snprintf(h, 100, "%s", name.c_str());
    std::snprintf(h + 100, 8, "%07o", 0644);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(n));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(h[i]);
    std::snprintf(h + 148, 8, "%06o", sum);
    gzwrite(gz, h, 512);
  };
  auto pad = [&](uint64_t n) {
    static const char zeros[512] = {};
    if (n % 512) gzwrite(gz, zeros, static_cast<unsigned>(512 - n % 512));
  };
  std::string manifest = R"({"name":"bench-big","version":"1.0.0"})";
  header("package/package.json", manifest.size());
  gzwrite(gz, manifest.data(), static_cast<unsigned>(manifest.size()));
  pad(manifest.size());
  header("package/blob", size);
  std::ifstream in(payload, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) gzwrite(gz, buf.data(), static_cast<unsigned>(in.gcount()));
  }
  pad(size);
  static const char end[1024] = {};
  gzwrite(gz, end, sizeof end);
  gzclose(gz);
}

// The file's base64 text, as the publish document carries it.
void WriteBase64(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  std::vector<char> buf(3 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::string b = Base64(reinterpret_cast<const unsigned char*>(buf.data()), static_cast<size_t>(in.gcount()));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  uint64_t mib = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  std::string only = argc >= 3 ? argv[2] : "";
  bool do_down = only != "upload", do_up = only != "download";
  std::string other = argc >= 4 ? argv[3] : "";
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  uint64_t size = mib << 20;
  std::string dir = "/tmp/tav-bench-transfer-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");
  std::string payload = dir + "/payload.bin";
  std::string tgz = dir + "/bench-big-1.0.0.tgz";
  std::string b64 = dir + "/bench-big-1.0.0.b64";
  std::printf("preparing %llu MiB ...\n", static_cast<unsigned long long>(mib));
  std::fflush(stdout);
  std::string sri = WritePayload(payload, size);
  if (do_up) {
    WriteTarball(tgz, payload, size);
    WriteBase64(tgz, b64);
  }

  httplib::Server srv;
  int port = srv.bind_to_any_port("127.0.0.1");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  srv.Get("/web/p", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":{"dist":{"integrity":")" + sri + R"("}}}})",
                    "application/json");
  });
  srv.Get("/web/p/-/p-1.0.0.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static thread_local std::vector<char> buf(1 << 20);
                               size_t n = std::min(length, buf.size());
                               Fill(buf.data(), n, offset);
                               return sink.write(buf.data(), n);
                             });
  });
  srv.new_task_queue = [] { return new httplib::ThreadPool(2); };
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();
  Sink sink;
  std::string sink_url = "http://127.0.0.1:" + std::to_string(sink.Port());

  std::string tav = BinaryDir() + "/app/tav";
  std::vector<std::string> env = {"HOME=" + dir, "TAVRIN_CONFIG_DIR=" + dir + "/cfg", "TAVRIN_TOKEN=bench-token",
                                  "TAVRIN_NO_UPDATE_NOTICE=1"};
  auto profile = [&](const std::string& registry, const std::string& program) {
    return std::vector<std::string>{
        program,          "--hostname", "127.0.0.1:" + std::to_string(port), "--type", "os", "--api-url", base,
        "--registry-url", registry};
  };

  // Each measurement is taken in every round, one after the other, and its
  // fastest round counts: on a shared machine the slow rounds measure the
  // neighbours.
  Run tav_down, curl_down, sha, tav_up, other_up, curl_up, curl_up_b64;
  uint64_t other_body = 0;
  double sha1_s = 0, sha512_s = 0, both_s = 0;
  uint64_t tav_body = 0;
  auto best = [](Run& kept, const Run& r, bool first) {
    long peak = std::max(kept.peak_kib, r.peak_kib);
    if (first || !r.ok || (kept.ok && r.seconds < kept.seconds)) kept = r;
    kept.ok = kept.ok && r.ok;
    kept.peak_kib = peak;
  };
  auto fastest = [](double& kept, double s, bool first) { kept = first ? s : std::min(kept, s); };
  for (int round = 0; round < rounds; ++round) {
    bool first = round == 0;
    if (do_down) {
      auto down = profile(base, tav);
      down.insert(down.end(), {"download", "npm", "p", "--repo", "web", "--dir", dir + "/out", "--force"});
      best(tav_down, Spawn(down, env), first);
      best(curl_down, Spawn({"/usr/bin/curl", "-sS", "-o", dir + "/curl.tgz", base + "/web/p/-/p-1.0.0.tgz"}, {}),
           first);
      best(sha, Spawn({"/usr/bin/sha512sum", dir + "/curl.tgz"}, {}), first);
    }
    if (do_up) {
      auto up = profile(sink_url, tav);
      up.insert(up.end(), {"push", "npm", tgz, "--repo", "web"});
      best(tav_up, Spawn(up, env), first);
      tav_body = sink.LastBody();
      if (!other.empty()) {
        up[0] = other;
        best(other_up, Spawn(up, env), first);
        other_body = sink.LastBody();
      }
      best(curl_up, Spawn({"/usr/bin/curl", "-sS", "-T", tgz, sink_url + "/upload"}, {}), first);
      best(curl_up_b64, Spawn({"/usr/bin/curl", "-sS", "-T", b64, sink_url + "/upload"}, {}), first);
      fastest(sha1_s, HashFile(tgz, EVP_sha1()), first);
      fastest(sha512_s, HashFile(tgz, EVP_sha512()), first);
      auto start = std::chrono::steady_clock::now();
      std::thread h1([&] { HashFile(tgz, EVP_sha1()); });
      HashFile(tgz, EVP_sha512());
      h1.join();
      fastest(both_s, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), first);
    }
  }
  srv.stop();
  t.join();
  std::filesystem::remove_all(dir);

  std::printf("fastest of %d rounds\n", rounds);
  std::printf("%-10s %10s %10s %10s %12s\n", "transfer", "tav s", "curl s", "curl/tav", "tav peak KiB");
  if (do_down) {
    double curl_dl = curl_down.seconds + sha.seconds;
    std::printf("%-10s %10.2f %10.2f %10.2f %12ld%s\n", "download", tav_down.seconds, curl_dl,
                curl_dl / tav_down.seconds, tav_down.peak_kib,
                tav_down.ok && curl_down.ok && sha.ok ? "" : "  (failed)");
  }
  if (do_up) {
    std::printf("%-10s %10.2f %10.2f %10.2f %12ld%s\n", "upload", tav_up.seconds, curl_up.seconds,
                curl_up.seconds / tav_up.seconds, tav_up.peak_kib, tav_up.ok && curl_up.ok ? "" : "  (failed)");
    if (!other.empty()) {
      std::printf("%-10s %10.2f %10.2f %10.2f %12ld%s  (%s)\n", "upload", other_up.seconds, curl_up.seconds,
                  curl_up.seconds / other_up.seconds, other_up.peak_kib,
                  other_up.ok && other_body == tav_body ? "" : "  (failed, or another body)", other.c_str());
    }
    double floor = both_s + curl_up_b64.seconds;
    std::printf("\nupload floor: the digests precede the data, which is 4/3 of the file\n");
    std::printf("  %-44s %6.2f s\n", "SHA-1 of the tarball", sha1_s);
    std::printf("  %-44s %6.2f s\n", "SHA-512 of the tarball", sha512_s);
    std::printf("  %-44s %6.2f s\n", "both at once, one thread each", both_s);
    std::printf("  %-44s %6.2f s%s\n", "curl -T of the base64 text (4/3 the size)", curl_up_b64.seconds,
                curl_up_b64.ok ? "" : "  (failed)");
    std::printf("  %-44s %6.2f s  (curl/floor %.2f, tav/floor %.2f)\n", "floor: both digests, then the base64 text",
                floor, curl_up.seconds / floor, tav_up.seconds / floor);
    std::printf("  tav sent a body of %llu bytes\n", static_cast<unsigned long long>(tav_body));
  }
  return (!do_down || tav_down.ok) && (!do_up || tav_up.ok) ? 0 : 1;
}
