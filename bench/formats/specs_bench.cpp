// tav download ruby through the legacy index: a specs.4.8.gz of many gem
// versions (200,000 by default), written by Ruby's Marshal.dump, read by
// tav's Marshal reader when the compact index answers 404; beside Ruby's
// own Marshal.load of the same file (gunzip and load, in one ruby process).
// Prints both wall times and peak memories and the decompressed size, with
// the goals: tav faster than Ruby, and within 4 times the decompressed size
// in memory.
//
//   build/<dir>/bench/formats/bench_ruby_specs [versions]
//   Every figure is the fastest of TAV_BENCH_ROUNDS rounds (default 3); the
//   peak memory is the largest.
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchutil/runner.h"
#include "formats/files.h"

namespace {

using tav::benchformats::Best;
using tav::benchformats::FileServer;
using tav::benchformats::Tav;
using tav::benchformats::TavEnv;
using tav::benchutil::Run;
using tav::benchutil::Spawn;

// The index: gem<i/4> in four versions each, every tenth one built for
// x86_64-linux; the same formulas name the files served below.
constexpr const char* kWrite = R"(require "zlib"
n = ARGV[1].to_i
specs = (0...n).map do |i|
  ["gem#{i / 4}", Gem::Version.new("#{i % 4}.#{(i / 4) % 10}.#{i % 3}"), i % 10 == 0 ? "x86_64-linux" : "ruby"]
end
File.binwrite(ARGV[0], Zlib.gzip(Marshal.dump(specs)))
)";

constexpr const char* kLoad = R"(require "zlib"
specs = Marshal.load(Zlib.gunzip(File.binread(ARGV[0])))
exit(specs.size == ARGV[1].to_i ? 0 : 1)
)";

uint64_t Gunzipped(const std::string& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (int n; (n = gzread(gz, buf.data(), static_cast<unsigned>(buf.size()))) > 0;) total += static_cast<uint64_t>(n);
  gzclose(gz);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--measure") return tav::benchutil::Measure(argv + 2);
  long n = argc >= 2 ? std::atol(argv[1]) : 200000;
  const char* rounds_env = std::getenv("TAV_BENCH_ROUNDS");
  int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  if (n < 4) {
    std::fprintf(stderr, "usage: bench_ruby_specs [versions, at least 4]\n");
    return 2;
  }
  std::string dir = "/tmp/tav-bench-specs-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/cfg");
  std::string specs = dir + "/specs.4.8.gz";
  std::printf("writing specs.4.8.gz of %ld gem versions with Ruby ...\n", n);
  std::fflush(stdout);
  if (!Spawn({"/usr/bin/ruby", "-e", kWrite, specs, std::to_string(n)}).ok) return 1;
  uint64_t raw = Gunzipped(specs);

  FileServer srv;
  srv.File("/gems/specs.4.8.gz", specs);
  // The same download through the compact index: tav's peak without the
  // legacy index, which the reader's share is measured from.
  FileServer compact;
  const std::string gem_file = "a gem";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  EVP_Digest(gem_file.data(), gem_file.size(), sum, &sum_len, EVP_sha256(), nullptr);
  std::string checksum;
  for (unsigned i = 0; i < sum_len; ++i) checksum += {"0123456789abcdef"[sum[i] >> 4], "0123456789abcdef"[sum[i] & 15]};
  long gem = (n - 1) / 4;  // the last name; its four versions as the index lists them
  std::string name = "gem" + std::to_string(gem);
  std::string info = "---\n";
  for (long i = gem * 4; i < gem * 4 + 4 && i < n; ++i) {
    std::string version = std::to_string(i % 4) + "." + std::to_string((i / 4) % 10) + "." + std::to_string(i % 3);
    std::string platform = i % 10 == 0 ? "-x86_64-linux" : "";
    srv.Text("/gems/gems/" + name + "-" + version + platform + ".gem", gem_file);
    compact.Text("/gems/gems/" + name + "-" + version + platform + ".gem", gem_file);
    info += version + platform + " |checksum:" + checksum + "\n";
  }
  compact.Text("/gems/info/" + name, info);
  auto down = Tav(srv.URL(), srv.URL());
  down.insert(down.end(), {"download", "ruby", name, "--repo", "gems", "--dir", dir + "/out", "--force"});
  auto base = Tav(compact.URL(), compact.URL());
  base.insert(base.end(), {"download", "ruby", name, "--repo", "gems", "--dir", dir + "/base", "--force"});
  auto env = TavEnv(dir);
  Run tav, tav_base, ruby, ruby_start;
  for (int round = 0; round < rounds; ++round) {
    bool first = round == 0;
    Best(tav, Spawn(down, env), first);
    Best(tav_base, Spawn(base, env), first);
    Best(ruby, Spawn({"/usr/bin/ruby", "-e", kLoad, specs, std::to_string(n)}), first);
    Best(ruby_start, Spawn({"/usr/bin/ruby", "-e", "require 'zlib'"}), first);
  }
  uint64_t gz = std::filesystem::file_size(specs);
  std::filesystem::remove_all(dir);

  std::printf("\nspecs.4.8.gz of %ld gem versions: %llu bytes, %llu bytes decompressed; fastest of %d rounds\n", n,
              static_cast<unsigned long long>(gz), static_cast<unsigned long long>(raw), rounds);
  std::printf("goals: tav faster than Ruby's Marshal.load; tav's peak within 4x the decompressed size (%llu KiB)\n\n",
              static_cast<unsigned long long>(4 * raw / 1024));
  std::printf("%-44s %8s %10s\n", "", "s", "peak KiB");
  std::printf("%-44s %8.2f %10ld%s\n", "tav download ruby (HTTP, gunzip, read, gem)", tav.seconds, tav.peak_kib,
              tav.ok ? "" : "  FAILED");
  std::printf("%-44s %8.2f %10ld\n", "tav download ruby via the compact index", tav_base.seconds, tav_base.peak_kib);
  std::printf("%-44s %8.2f %10ld%s\n", "ruby: gunzip + Marshal.load of the file", ruby.seconds, ruby.peak_kib,
              ruby.ok ? "" : "  FAILED");
  std::printf("%-44s %8.2f %10ld\n", "ruby: start alone (in the line above)", ruby_start.seconds, ruby_start.peak_kib);
  double grown = static_cast<double>(tav.peak_kib - tav_base.peak_kib) * 1024;
  std::printf("\ntime: ruby/tav %.2f (goal above 1) %s\n", ruby.seconds / tav.seconds,
              ruby.seconds > tav.seconds ? "ok" : "MISSED");
  std::printf("memory: (tav peak - compact-index peak) / decompressed %.2f (goal at most 4) %s;\n",
              grown / static_cast<double>(raw), grown <= 4.0 * static_cast<double>(raw) ? "ok" : "MISSED");
  std::printf("        tav peak / decompressed %.2f\n",
              static_cast<double>(tav.peak_kib) * 1024 / static_cast<double>(raw));
  return tav.ok && tav_base.ok && ruby.ok ? 0 : 1;
}
