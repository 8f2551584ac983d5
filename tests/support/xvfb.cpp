#include "support/xvfb.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quendra::testing {

bool Xvfb::Start(std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Only the write end goes to the child, under its own number.
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  const std::string fd_arg = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb", "-displayfd",   fd_arg,      "-screen",
                                   "0",    "1280x1024x24", "-nolisten", "tcp"};

  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The server must not outlive a test process that crashed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  close(fds[1]);
  pid_ = pid;

  // The server writes the display number and a newline once it is ready; an
  // end of file means it died first.
  std::string number;
  char c = 0;
  while (true) {
    ssize_t n = read(fds[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  close(fds[0]);
  if (number.empty()) {
    *error = "Xvfb did not start (is the xvfb package installed? run scripts/setup.sh)";
    Stop();
    return false;
  }
  display_ = ":" + number;
  return true;
}

void Xvfb::Stop(int signo) {
  if (pid_ <= 0) return;
  kill(pid_, signo);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  // A server that could not end on its own terms leaves its lock file and
  // socket in the shared temporary folder. They go, when the lock is still
  // the one it wrote.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && display_.size() > 1) {
    const std::string number = display_.substr(1);
    const std::string lock = "/tmp/.X" + number + "-lock";
    std::ifstream in(lock);
    long holder = 0;
    if (in >> holder && holder == pid_) {
      std::error_code ec;
      std::filesystem::remove("/tmp/.X11-unix/X" + number, ec);
      std::filesystem::remove(lock, ec);
    }
  }
  pid_ = -1;
  display_.clear();
}

}  // namespace quendra::testing
