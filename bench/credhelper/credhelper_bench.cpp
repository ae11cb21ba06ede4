// Docker starts docker-credential-tavrin for every registry request, and
// `tav docker setup` edits a config.json that may hold many hosts. Two
// measures, each in rounds that run every command once in turn, so a busy
// machine weighs on all of them alike:
//   - `docker-credential-tavrin get` answering from the credentials file,
//     beside a trivial C++ program (goal: within 1.5 times its time);
//   - `tav docker setup` on a config.json of 1,000, 2,000 and 4,000 hosts
//     (goal: linear, under 50 ms for 1,000), the file restored before each
//     run;
//   - `docker-credential-tavrin list` over 500, 2,000 and 4,000 profiles,
//     each with its token in the credentials file (goal: linear; the
//     credentials are read once per run, not once per profile).
//
//   bench_credhelper [rounds]       (default 100; TAV_BINARY_DIR names the build)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil/runner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using tav::benchutil::BinaryDir;

// Runs argv with standard input from in (or /dev/null) and the environment
// env; the wall time in milliseconds, or a negative number on failure.
double RunOnce(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& in) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A config.json of n hosts, each with a helper entry and a login.
std::string DockerConfig(int n) {
  std::string out = "{\n  \"auths\": {\n";
  for (int i = 0; i < n; ++i) {
    out += "    \"registry-" + std::to_string(i) + ".example:5000\": {\"auth\": \"dXNlcjpwYXNzd29yZA==\"}";
    out += i + 1 < n ? ",\n" : "\n";
  }
  out += "  },\n  \"credHelpers\": {\n";
  for (int i = 0; i < n; ++i) {
    out += "    \"mirror-" + std::to_string(i) + ".example\": \"ecr-login\"";
    out += i + 1 < n ? ",\n" : "\n";
  }
  return out + "  }\n}\n";
}

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::string in;
  std::vector<double> ms;
  std::string restore;           // config.json text written before each run
  std::vector<std::string> env;  // in place of the common environment when not empty
};

// A configuration directory of n profiles, each with its own registry host
// and its token in credentials.json.
void WriteProfiles(const fs::path& cfg, int n) {
  std::string hosts, creds = "{";
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    hosts += "h" + k + ".example:\n  product: os\n  api_url: https://h" + k +
             ".example/api\n  registry_url: https://r" + k + ".example\n";
    creds += std::string(i == 0 ? "" : ",") + "\n  \"h" + k + ".example\": \"tvu-bench-token-" + k + "\"";
  }
  WriteFile(cfg / "hosts.yml", hosts);
  WriteFile(cfg / "config.yml", "current_host: h0.example\n");
  WriteFile(cfg / "credentials.json", creds + "\n}\n");
  fs::permissions(cfg / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  if (rounds <= 0) rounds = 100;
  const std::string dir = BinaryDir();
  const fs::path lab = fs::temp_directory_path() / ("tav-bench-credhelper-" + std::to_string(getpid()));
  const fs::path home = lab / "home";
  const fs::path cfg = lab / "cfg";
  WriteFile(cfg / "hosts.yml",
            "tavrin.example:\n  product: os\n  api_url: https://tavrin.example/api\n"
            "  registry_url: https://registry.tavrin.example\n"
            "other.example:\n  product: os\n  api_url: https://other.example/api\n"
            "  registry_url: https://registry.other.example\n");
  WriteFile(cfg / "config.yml", "current_host: tavrin.example\n");
  WriteFile(cfg / "credentials.json", "{\n  \"tavrin.example\": \"tvu-bench-token-0123456789\"\n}\n");
  fs::permissions(cfg / "credentials.json", fs::perms::owner_read | fs::perms::owner_write);
  WriteFile(lab / "server-url", "registry.tavrin.example\n");
  const std::vector<std::string> env = {"HOME=" + home.string(), "TAVRIN_CONFIG_DIR=" + cfg.string(),
                                        "TAVRIN_NO_UPDATE_NOTICE=1", "PATH=" + dir + "/app:/usr/bin:/bin"};
  const std::string config = (home / ".docker" / "config.json").string();

  std::vector<Command> commands = {
      {"trivial program", {dir + "/bench/frame/bench_trivial"}, "", {}, ""},
      {"docker-credential-tavrin get",
       {dir + "/app/docker-credential-tavrin", "get"},
       (lab / "server-url").string(),
       {},
       ""},
  };
  for (int n : {1000, 2000, 4000}) {
    commands.push_back({"tav docker setup, " + std::to_string(n) + " hosts",
                        {dir + "/app/tav", "--hostname", "tavrin.example", "docker", "setup", "--yes"},
                        "",
                        {},
                        DockerConfig(n)});
  }
  for (int n : {500, 2000, 4000}) {
    const fs::path profiles = lab / ("profiles-" + std::to_string(n));
    WriteProfiles(profiles, n);
    // No session bus: the keyring is not reached, the file serves.
    commands.push_back({"docker-credential-tavrin list, " + std::to_string(n),
                        {dir + "/app/docker-credential-tavrin", "list"},
                        "",
                        {},
                        "",
                        {"HOME=" + home.string(), "TAVRIN_CONFIG_DIR=" + profiles.string(),
                         "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (lab / "no-bus").string()}});
  }
  for (int i = 0; i < rounds; ++i) {
    for (auto& c : commands) {
      if (!c.restore.empty()) WriteFile(config, c.restore);
      double ms = RunOnce(c.argv, c.env.empty() ? env : c.env, c.in);
      if (ms < 0) {
        std::fprintf(stderr, "%s failed\n", c.name.c_str());
        fs::remove_all(lab);
        return 1;
      }
      c.ms.push_back(ms);
    }
  }
  fs::remove_all(lab);
  const double base = Median(commands[0].ms);
  std::printf("%-40s %10s %8s\n", "command", "median ms", "x trivial");
  for (const auto& c : commands) {
    double ms = Median(c.ms);
    std::printf("%-40s %10.2f %8.2f\n", c.name.c_str(), ms, base > 0 ? ms / base : 0);
  }
  std::printf("(%d rounds)\n", rounds);
  return 0;
}
