// Programs under test started as a user starts them: StartProgram runs a binary with exactly the
// environment it is given and keeps its standard error in a file that ReadFile and WaitForText
// read while it runs. Needs no test framework, so the benchmarks use it too. Call from one thread.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace quarion::testing {

// A started program: its process id and the file its standard error goes to (the caller removes
// it).
struct Process {
  pid_t pid = -1;
  std::string stderr_path;
};

// Starts `binary` with exactly `env` (plus PATH and TZ=UTC) and `args`; stderr goes to a fresh file
// in the temporary directory, and stdout too with `with_stdout` (else nowhere).
inline Process StartProgram(const std::string& binary, const std::vector<std::string>& env,
                            const std::vector<std::string>& args, bool with_stdout) {
  static int counter = 0;
  Process p;
  p.stderr_path =
      (std::filesystem::temp_directory_path() /
       ("quarion-program-" + std::to_string(getpid()) + "-" + std::to_string(counter++) + ".err"))
          .string();
  p.pid = fork();
  if (p.pid == 0) {
    int fd = open(p.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    if (with_stdout) {
      dup2(fd, STDOUT_FILENO);
    } else {
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
    }
    std::vector<std::string> all_env = env;
    all_env.push_back("PATH=/usr/bin:/bin");
    all_env.push_back("TZ=UTC");
    std::vector<char*> envp, argv;
    for (auto& e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = binary;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return p;
}

// The program's exit status (128 + the signal when a signal ended it); -1 when it did not end
// within `limit`, and then it is killed.
inline int WaitExit(const Process& p, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    pid_t r = waitpid(p.pid, &status, WNOHANG);
    if (r == p.pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(p.pid, SIGKILL);
  waitpid(p.pid, nullptr, 0);
  return -1;
}

// The file's whole text; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True once the file holds `text`; false when it does not within `limit`.
inline bool WaitForText(const std::string& path, const std::string& text,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace quarion::testing
