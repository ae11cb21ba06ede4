// tav download npm and tav push npm with a 1 GiB file over loopback, side by
// side with curl: `curl -o` followed by `sha512sum` of the file (tav hashes
// while it writes) and `curl -T` of the tarball (tav sends it base64-encoded
// inside the publish document, after reading it once to inspect it). Prints
// the wall times, their ratios and tav's peak resident memory, which must not
// grow with the file.
//
//   build/dev/bench/transfer/bench_transfer [size-in-MiB]   (default 1024)
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string BinaryDir() {
  const char* dir = std::getenv("TAV_BINARY_DIR");
  return dir ? dir : TAV_DEFAULT_BINARY_DIR;
}

std::string Self() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The runner: `bench_transfer --measure PROGRAM ARGS...` runs the program and
// prints its peak resident memory in KiB; started small, so the figure is the
// program's own and not this benchmark's.
int Measure(char** argv) {
  pid_t pid = fork();
  if (pid < 0) return 111;
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) return 111;
  std::fprintf(stderr, "peak_rss_kib=%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 111;
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
};

Run Spawn(std::vector<std::string> args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> a = {Self(), "--measure"};
  a.insert(a.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> argv, envp;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  for (auto& x : env) envp.push_back(x.data());
  envp.push_back(nullptr);
  std::string log = "/tmp/bench-transfer-" + std::to_string(getpid()) + ".log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  Run r;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::filesystem::remove(log);
  auto at = text.rfind("peak_rss_kib=");
  r.peak_kib = at == std::string::npos ? 0 : std::atol(text.c_str() + at + 13);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ok) std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(), text.c_str());
  return r;
}

// Deterministic, incompressible-looking bytes: block i of the payload.
void Fill(char* buf, size_t n, uint64_t offset) {
  uint64_t x = 0x9E3779B97F4A7C15ull ^ (offset / 8);
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(buf + i, &x, std::min<size_t>(8, n - i));
  }
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return Measure(argv + 2);
  uint64_t mib = argc >= 2 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t size = mib << 20;
  std::string dir = "/tmp/tav-bench-transfer-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");
  std::string payload = dir + "/payload.bin";
  std::string tgz = dir + "/bench-big-1.0.0.tgz";
  std::printf("preparing %llu MiB ...\n", static_cast<unsigned long long>(mib));
  std::string sri = WritePayload(payload, size);
  WriteTarball(tgz, payload, size);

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
  auto discard = [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& reader) {
    reader([](const char*, size_t) { return true; });
    res.set_content("{}", "application/json");
  };
  srv.Put("/web/bench-big", discard);
  srv.Put("/upload", discard);
  srv.new_task_queue = [] { return new httplib::ThreadPool(2); };
  srv.set_payload_max_length(static_cast<size_t>(-1));
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  std::string tav = BinaryDir() + "/app/tav";
  std::vector<std::string> env = {"HOME=" + dir, "TAVRIN_CONFIG_DIR=" + dir + "/cfg", "TAVRIN_TOKEN=bench-token",
                                  "TAVRIN_NO_UPDATE_NOTICE=1"};
  std::vector<std::string> profile = {
      tav, "--hostname", "127.0.0.1:" + std::to_string(port), "--type", "os", "--api-url", base, "--registry-url",
      base};

  auto down = profile;
  down.insert(down.end(), {"download", "npm", "p", "--repo", "web", "--dir", dir + "/out", "--force"});
  Run tav_down = Spawn(down, env);
  Run curl_down = Spawn({"/usr/bin/curl", "-sS", "-o", dir + "/curl.tgz", base + "/web/p/-/p-1.0.0.tgz"}, {});
  Run sha = Spawn({"/usr/bin/sha512sum", dir + "/curl.tgz"}, {});
  auto up = profile;
  up.insert(up.end(), {"push", "npm", tgz, "--repo", "web"});
  Run tav_up = Spawn(up, env);
  Run curl_up = Spawn({"/usr/bin/curl", "-sS", "-T", tgz, base + "/upload"}, {});
  srv.stop();
  t.join();
  std::filesystem::remove_all(dir);

  double curl_dl = curl_down.seconds + sha.seconds;
  std::printf("%-10s %10s %10s %10s %12s\n", "transfer", "tav s", "curl s", "curl/tav", "tav peak KiB");
  std::printf("%-10s %10.2f %10.2f %10.2f %12ld%s\n", "download", tav_down.seconds, curl_dl, curl_dl / tav_down.seconds,
              tav_down.peak_kib, tav_down.ok && curl_down.ok && sha.ok ? "" : "  (failed)");
  std::printf("%-10s %10.2f %10.2f %10.2f %12ld%s\n", "upload", tav_up.seconds, curl_up.seconds,
              curl_up.seconds / tav_up.seconds, tav_up.peak_kib, tav_up.ok && curl_up.ok ? "" : "  (failed)");
  return tav_down.ok && tav_up.ok ? 0 : 1;
}
