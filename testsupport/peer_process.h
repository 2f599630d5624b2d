// A child process for cross-process tests: started with extra environment, its standard
// output read line by line with a time limit, its end awaited or forced.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

// The next line read from fd, without its newline, with what was read past it kept in
// *buffered for the next call; empty at end of output or after timeoutMs.
inline std::string ReadLineFrom(int fd, std::string* buffered, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t nl = buffered->find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered->substr(0, nl);
      buffered->erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return std::string();
    buffered->append(buf, static_cast<size_t>(n));
  }
}

class PeerProcess {
 public:
  // argv[0] is the program path; env entries "NAME=value" replace or add to ours.
  PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      bool replaced = false;
      for (const std::string& add : env) {
        if (entry.compare(0, add.find('=') + 1, add, 0, add.find('=') + 1) == 0) replaced = true;
      }
      if (!replaced) envStrings.push_back(entry);
    }
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~PeerProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next line without its newline; empty at end of output or after timeoutMs.
  std::string ReadLine(int timeoutMs = 20000) { return ReadLineFrom(out_, &buffered_, timeoutMs); }

  // The wait status; -1 when it did not end within timeoutMs.
  int Wait(int timeoutMs = 20000) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      int ready = poll(&p, 1, timeoutMs);
      close(pidfd);
      if (ready <= 0) return -1;
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return status;
  }

  void Kill(int signal) { kill(pid_, signal); }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  bool reaped_ = false;
  std::string buffered_;
};

// What a program that ran to its end printed (its standard output up to the first empty
// line) and its exit code (-1 when it did not exit normally in time).
struct ProgramRun {
  int exitCode = -1;
  std::string out;
};

inline ProgramRun RunToEnd(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env = {}) {
  PeerProcess process(argv, env);
  ProgramRun run;
  for (std::string line = process.ReadLine(); !line.empty(); line = process.ReadLine()) {
    run.out += line + "\n";
  }
  const int status = process.Wait();
  if (status != -1 && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

}  // namespace testing_support
