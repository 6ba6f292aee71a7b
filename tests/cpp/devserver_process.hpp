#pragma once
// Runs the local voice server (devserver/, Python + aioquic) as a child process driven through its
// line-based control protocol: one JSON line of address data at start, then one JSON answer per
// command written to its standard input.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

extern char** environ;

namespace ivra::devtest {

class DevServerProcess {
 public:
  // `module` is the dev server to run: the voice server, or "devserver.gateway".
  explicit DevServerProcess(const std::string& extra_args = "", const std::string& module = "devserver.voice_server") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string cmd = "cd '" IVRA_SOURCE_DIR "' && exec '" IVRA_PYTHON
                            "' -m " + module + " --port 0 --control " + extra_args;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ) != 0)
      throw std::runtime_error("could not start the dev server");
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    info_ = read_line();
  }
  ~DevServerProcess() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fflush(to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  uint16_t port() const { return info_["port"].get<uint16_t>(); }
  std::string ca_path() const { return info_["ca_path"].get<std::string>(); }
  // "https://localhost:PORT"
  std::string url() const { return "https://localhost:" + std::to_string(port()); }

  // Sends one command and returns its answer; throws when the server reports a failure.
  nlohmann::json command(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
    nlohmann::json answer = read_line();
    if (!answer.value("ok", false)) throw std::runtime_error("dev server: " + answer.dump());
    return answer;
  }

 private:
  nlohmann::json read_line() {
    std::string line;
    int c;
    while ((c = std::fgetc(from_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("dev server ended");
    return nlohmann::json::parse(line);
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
  nlohmann::json info_;
};

}  // namespace ivra::devtest
