// tav mcp as a client sees it, on pipes, against the test panel:
//   - BM_Ping and BM_ToolsList: one ping and one tools/list round trip;
//   - BM_CallGetRepo: one tools/call of get_repo, and BM_PanelGetRepo the
//     same panel request made with libcurl in this process; the difference
//     of the medians is what the server adds to the panel round trip;
//   - BM_ToolsStartup: `tav mcp tools` from start to exit;
//   - BM_PingWith100000Members: a ping whose params hold 100,000 members
//     the server does not read;
//   - BM_HugeLinesPeakRSS: 13 lines of just under 16 MiB (each a call whose
//     progress token is one long text) while every call waits for a panel
//     that never answers; the counter peak_rss_MiB is the server's peak
//     resident memory.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "benchutil/runner.h"
#include "panel/panel.h"

extern char** environ;

namespace {

using tav::benchutil::BinaryDir;

// One tav mcp child on pipes, initialized.
struct Server {
  tav::panel::Panel panel;
  std::string token;
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string buffered;
  int next = 1;

  // hold: the panel never answers get_repo.
  explicit Server(bool hold = false) {
    panel.Start(tav::panel::Edition::kOS);
    if (hold) panel.Inject(tav::panel::Fault::Hold().On("GET", "/api/repos/{repo}"));
    panel.AddAccount({.Username = "alice"});
    panel.AddRepos(20, "alice");
    token = panel.IssueToken("alice");
    std::string home = "/tmp/tav-bench-mcp-home";
    std::vector<std::string> args = {
        BinaryDir() + "/app/tav", "--hostname", panel.HostPort(), "--type", "os", "--api-url",
        panel.BaseURL(),          "mcp",        "--read-only"};
    std::vector<std::string> env = {"HOME=" + home, "TAVRIN_CONFIG_DIR=" + home + "/cfg", "TAVRIN_TOKEN=" + token,
                                    "TAVRIN_NO_UPDATE_NOTICE=1"};
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, to_child[1]);
    posix_spawn_file_actions_addclose(&fa, from_child[0]);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    in = to_child[1];
    out = from_child[0];
    Ask(R"("method":"initialize","params":{"protocolVersion":"2025-11-25"})");
    Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  void Send(const std::string& line) {
    std::string data = line + "\n";
    if (write(in, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  }
  std::string ReadLine() {
    while (true) {
      std::size_t nl = buffered.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      ssize_t n = read(out, buf, sizeof buf);
      if (n <= 0) std::abort();
      buffered.append(buf, static_cast<std::size_t>(n));
    }
  }
  // One request (its members after the id) and its answer.
  std::string Ask(const std::string& rest) {
    Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(next++) + "," + rest + "}");
    return ReadLine();
  }
};

Server& Shared() {
  static Server& s = *new Server();
  return s;
}

// The protocol round trip alone: a ping, answered without a tool.
void BM_Ping(benchmark::State& state) {
  Server& s = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(s.Ask(R"("method":"ping")"));
}

void BM_ToolsList(benchmark::State& state) {
  Server& s = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(s.Ask(R"("method":"tools/list")"));
}

void BM_CallGetRepo(benchmark::State& state) {
  Server& s = Shared();
  for (auto _ : state) {
    std::string answer =
        s.Ask(R"("method":"tools/call","params":{"name":"get_repo","arguments":{"repo":"repo-00001"}})");
    if (answer.find("structuredContent") == std::string::npos) state.SkipWithError("get_repo failed");
  }
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_PanelGetRepo(benchmark::State& state) {
  Server& s = Shared();
  CURL* curl = curl_easy_init();
  std::string url = s.panel.BaseURL() + "/api/repos/repo-00001";
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + s.token).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  for (auto _ : state) {
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void BM_ToolsStartup(benchmark::State& state) {
  std::string tav = BinaryDir() + "/app/tav";
  std::vector<std::string> args = {tav, "mcp", "tools"};
  std::vector<std::string> env = {"HOME=/tmp/tav-bench-mcp-home", "TAVRIN_CONFIG_DIR=/tmp/tav-bench-mcp-home/cfg",
                                  "TAVRIN_NO_UPDATE_NOTICE=1"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) {
      state.SkipWithError("cannot start tav");
      return;
    }
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("tav mcp tools failed");
  }
}

void BM_PingWith100000Members(benchmark::State& state) {
  Server& s = Shared();
  std::string params = "{";
  for (int i = 0; i < 100000; ++i) params += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  params.back() = '}';
  for (auto _ : state) {
    std::string answer = s.Ask(R"("method":"ping","params":)" + params);
    if (answer.find("\"result\"") == std::string::npos) state.SkipWithError("the ping failed");
  }
}

void BM_HugeLinesPeakRSS(benchmark::State& state) {
  for (auto _ : state) {
    Server s(/*hold=*/true);
    std::string token((16u << 20) - 200, 'x');
    for (int i = 0; i < 13; ++i) {
      s.Send(R"({"jsonrpc":"2.0","id":"h)" + std::to_string(i) +
             R"(","method":"tools/call","params":{"name":"get_repo","arguments":{"repo":"repo-00001"},)" +
             R"("_meta":{"progressToken":")" + token + "\"}}}");
    }
    // The requests beyond what the server keeps are refused; a ping behind
    // them says every line was read.
    std::string answer;
    do answer = s.Ask(R"("method":"ping")");
    while (answer.find("\"result\"") == std::string::npos);
    std::ifstream status("/proc/" + std::to_string(s.pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmHWM:", 0) == 0) state.counters["peak_rss_MiB"] = std::stod(line.substr(6)) / 1024;
    }
    close(s.in);
    waitpid(s.pid, nullptr, 0);
    close(s.out);
  }
}

BENCHMARK(BM_Ping)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PingWith100000Members)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_HugeLinesPeakRSS)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToolsList)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_CallGetRepo)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelGetRepo)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ToolsStartup);

}  // namespace

BENCHMARK_MAIN();
