#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace platform {

std::string ExitStatus::to_string() const {
  if (code) {
    uint32_t bits = static_cast<uint32_t>(*code);
    if (bits & 0x80000000u) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", bits);
      return std::string("exit code: 0x") + hex;
    }
    return "exit code: " + std::to_string(*code);
  }
  if (signal) {
    std::string text = "signal: " + std::to_string(*signal);
    if (const char* abbrev = ::sigabbrev_np(*signal)) text += std::string(" (SIG") + abbrev + ")";
    return text;
  }
  return "exit status: unknown";
}

struct Child::Impl {
  pid_t pid = 0;
  std::mutex m;  // guards everything below
  bool reaped = false;
  ExitStatus status;
  bool detached = false;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;

  // Reaps without blocking; call with `m` held. True when the process is reaped now.
  bool reap_locked() {
    if (reaped) return true;
    int raw = 0;
    pid_t r;
    do r = ::waitpid(pid, &raw, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid) {
      if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
      if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    }
    // r < 0 (ECHILD): someone else reaped it; the status stays unknown.
    return true;
  }

  ExitStatus wait_blocking() {
    for (;;) {
      {
        std::lock_guard lock(m);
        if (reaped) return status;
      }
      // Wait without reaping and without the lock, so kill can still run meanwhile; the pid stays
      // ours until it is reaped below.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      if (r < 0 && errno == EINTR) continue;
      std::lock_guard lock(m);
      if (reap_locked()) return status;
      if (r < 0) {
        reaped = true;
        return status;
      }
    }
  }

  void close_fds() {
    for (int* fd : {&in_fd, &out_fd, &err_fd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));
    impl_ = std::move(other.impl_);
  }
  return *this;
}

Child::~Child() {
  if (!impl_) return;
  impl_->close_fds();
  if (impl_->detached) return;
  {
    std::lock_guard lock(impl_->m);
    if (!impl_->reap_locked()) ::kill(impl_->pid, SIGKILL);
  }
  impl_->wait_blocking();
}

uint32_t Child::pid() const {
  return impl_ ? static_cast<uint32_t>(impl_->pid) : 0;
}

std::optional<ExitStatus> Child::try_wait() {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->m);
  if (!impl_->reap_locked()) return std::nullopt;
  return impl_->status;
}

ExitStatus Child::wait() {
  if (!impl_) return {};
  if (impl_->in_fd >= 0) {
    // A child reading its input would otherwise wait for us forever.
    std::lock_guard lock(impl_->m);
    ::close(impl_->in_fd);
    impl_->in_fd = -1;
  }
  return impl_->wait_blocking();
}

Status Child::kill() {
  if (!impl_) return make_error(os_error_text(ESRCH));
  std::lock_guard lock(impl_->m);
  // Reaped means ended; its number may belong to someone else by now.
  if (impl_->reaped) return {};
  if (::kill(impl_->pid, SIGKILL) != 0) return make_error(os_error_text(errno));
  return {};
}

bool Child::with_live_pid(const std::function<void(uint32_t)>& fn) {
  if (!impl_) return false;
  std::lock_guard lock(impl_->m);
  if (impl_->reap_locked()) return false;
  fn(static_cast<uint32_t>(impl_->pid));
  return true;
}

int Child::stdout_fd() const {
  return impl_ ? impl_->out_fd : -1;
}
int Child::stderr_fd() const {
  return impl_ ? impl_->err_fd : -1;
}
int Child::take_stdout_fd() {
  return impl_ ? std::exchange(impl_->out_fd, -1) : -1;
}
int Child::take_stderr_fd() {
  return impl_ ? std::exchange(impl_->err_fd, -1) : -1;
}
int Child::take_stdin_fd() {
  return impl_ ? std::exchange(impl_->in_fd, -1) : -1;
}

void Child::detach() {
  if (impl_) impl_->detached = true;
}

namespace {

std::vector<std::string> split_path_list(const std::string& list) {
  // ';' as well, since the launcher joins PATH entries the Windows way.
  std::vector<std::string> dirs;
  std::string current;
  for (char c : list) {
    if (c == ':' || c == ';') {
      if (!current.empty()) dirs.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) dirs.push_back(current);
  return dirs;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The first folder of the list that holds an executable of one of the names; within a folder the
// names count in order.
std::optional<std::filesystem::path> search_path_list(const std::vector<std::string>& names,
                                                      const std::string& path_list) {
  for (const auto& dir : split_path_list(path_list)) {
    for (const auto& name : names) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      if (is_executable_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_program(const std::string& program,
                                                     const std::string& path_list) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  return search_path_list({program}, path_list);
}

// The search path as the system holds it: an entry that is not UTF-8 is a folder like any other
// and hides none of the others.
std::string search_path() {
  return env_var_bytes("PATH").value_or("");
}

std::string env_value_in(const std::vector<std::string>& entries, std::string_view name) {
  for (const auto& e : entries) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return {};
}

void apply_env(std::vector<std::string>& entries, const std::string& name,
               const std::string& value) {
  std::string entry = name + "=" + value;
  for (auto& e : entries) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      e = entry;
      return;
    }
  }
  entries.push_back(std::move(entry));
}

// Keeps our pipe ends off 0-2, so a dup2 onto a standard stream never meets itself.
int above_std_streams(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = above_std_streams(fds[0]);
    write = above_std_streams(fds[1]);
    if (read < 0 || write < 0) return errno ? errno : EMFILE;
    return 0;
  }
  void close_all() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
    read = write = -1;
  }
};

// Everything the child needs between fork and exec, prepared beforehand: after a fork in a
// threaded process only async-signal-safe calls are allowed, so nothing is allocated there.
struct ForkPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  Stdio modes[3] = {Stdio::Inherit, Stdio::Inherit, Stdio::Inherit};
  int pipe_ends[3] = {-1, -1, -1};
  bool new_group = false;
  bool ends_with_launcher = true;
  pid_t parent = 0;
  int report_fd = -1;  // close-on-exec; the child writes its errno here when it cannot start
};

[[noreturn]] void child_fail(int report_fd, int err) {
  [[maybe_unused]] auto n = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void run_child(const ForkPlan& plan) {
  if (plan.ends_with_launcher) {
    // The kernel sends this when the forking thread ends; the spawner thread lives as long as
    // the process, so in effect when the launcher ends, however it ends.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(plan.report_fd, errno);
    // The launcher may have died before the signal was armed.
    if (::getppid() != plan.parent) ::_exit(127);
  }
  if (plan.new_group && ::setpgid(0, 0) != 0) child_fail(plan.report_fd, errno);
  // Our threads may block or ignore signals; the child starts with the defaults.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int target = 0; target < 3; ++target) {
    int fd = -1;
    switch (plan.modes[target]) {
      case Stdio::Inherit:
        continue;
      case Stdio::Null:
        fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_fail(plan.report_fd, errno);
        break;
      case Stdio::Pipe:
        fd = plan.pipe_ends[target];
        break;
    }
    if (fd == target) continue;
    if (::dup2(fd, target) < 0) child_fail(plan.report_fd, errno);
    if (plan.modes[target] == Stdio::Null) ::close(fd);
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) child_fail(plan.report_fd, errno);
  // Descriptors opened by libraries without close-on-exec stay with us all the same.
  if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd)
      if (fd != plan.report_fd) ::close(fd);
  }
  ::execve(plan.program, plan.argv, plan.envp);
  child_fail(plan.report_fd, errno);
}

// Forks every child from one thread that lives as long as the process: the parent-death signal
// follows the thread that forked, so a child started by a short-lived worker would otherwise die
// with that worker.
class Spawner {
 public:
  static Spawner& get() {
    // Never destroyed: the thread may still wait on it while static objects go away at exit.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  // The new process number, or the errno of fork.
  Result<pid_t> fork_child(const ForkPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(m_);
    if (!started_ && !start_locked()) return make_error(os_error_text(EAGAIN));
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return job.done; });
    if (job.pid < 0) return make_error(os_error_text(job.err));
    return job.pid;
  }

 private:
  struct Job {
    const ForkPlan* plan;
    bool done = false;
    pid_t pid = -1;
    int err = 0;
  };

  bool start_locked() {
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    started_ = true;
    return true;
  }

  void loop() {
    // Signals are for the other threads.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      pid_t pid = ::fork();
      if (pid == 0) run_child(*job->plan);
      job->pid = pid;
      job->err = pid < 0 ? errno : 0;
      job->done = true;
      cv_.notify_all();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
  bool started_ = false;
};

}  // namespace

std::optional<std::filesystem::path> find_in_path(const std::string& program) {
  return resolve_program(program, search_path());
}

std::optional<std::filesystem::path> find_first_in_path(const std::vector<std::string>& names) {
  return search_path_list(names, search_path());
}

std::string executable_file_name(const std::string& stem) {
  return stem;
}

Result<Child> spawn(const SpawnRequest& request) {
  std::vector<std::string> env = environment_entries();
  auto resolved = resolve_program(request.program, env_value_in(env, "PATH"));
  if (!resolved) return make_error(os_error_text(ENOENT));
  std::error_code ec;
  // A relative path names a file from our own folder, whatever folder the child starts in.
  std::filesystem::path program = std::filesystem::absolute(*resolved, ec);
  if (ec) program = *resolved;

  for (const auto& [name, value] : request.env) apply_env(env, name, value);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  auto fail = [&](int code) -> Result<Child> {
    in.close_all();
    out.close_all();
    err.close_all();
    return make_error(os_error_text(code));
  };
  if (request.stdin_mode == Stdio::Pipe)
    if (int e = in.open()) return fail(e);
  if (request.stdout_mode == Stdio::Pipe)
    if (int e = out.open()) return fail(e);
  if (request.stderr_mode == Stdio::Pipe)
    if (int e = err.open()) return fail(e);

  std::string cwd = request.cwd ? request.cwd->string() : std::string();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(errno);
  report[0] = above_std_streams(report[0]);
  report[1] = above_std_streams(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    if (report[0] >= 0) ::close(report[0]);
    if (report[1] >= 0) ::close(report[1]);
    return fail(EMFILE);
  }
  ForkPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.cwd = request.cwd ? cwd.c_str() : nullptr;
  plan.modes[0] = request.stdin_mode;
  plan.modes[1] = request.stdout_mode;
  plan.modes[2] = request.stderr_mode;
  plan.pipe_ends[0] = in.read;
  if (request.stdin_fd >= 0 && request.stdin_mode == Stdio::Inherit) {
    plan.modes[0] = Stdio::Pipe;
    plan.pipe_ends[0] = request.stdin_fd;
  }
  plan.pipe_ends[1] = out.write;
  plan.pipe_ends[2] = err.write;
  // Own process group, so a terminal's ctrl-c does not reach the child.
  plan.new_group = (request.creation_flags & CREATE_NEW_PROCESS_GROUP) != 0;
  plan.ends_with_launcher = request.ends_with_launcher;
  plan.parent = ::getpid();
  plan.report_fd = report[1];

  auto forked = Spawner::get().fork_child(plan);
  ::close(report[1]);
  if (!forked) {
    ::close(report[0]);
    in.close_all();
    out.close_all();
    err.close_all();
    return make_error(forked.error());
  }
  const pid_t pid = *forked;
  // Nothing to read once the exec closed our report pipe; an errno when the start failed.
  int child_err = 0;
  ssize_t got;
  do got = ::read(report[0], &child_err, sizeof child_err);
  while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got > 0) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(child_err ? child_err : ECHILD);
  }

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  if (in.read >= 0) ::close(in.read);
  if (out.write >= 0) ::close(out.write);
  if (err.write >= 0) ::close(err.write);
  impl->in_fd = in.write;
  impl->out_fd = out.read;
  impl->err_fd = err.read;
  return Child(std::move(impl));
}

namespace {

// Reads both pipes until each reaches its end; stdout into `out` (when given), stderr dropped.
void drain(int out_fd, int err_fd, std::string* out) {
  char buf[65536];
  struct pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 0 && out) out->append(buf, static_cast<std::size_t>(n));
    }
  }
}

ExitStatus finish(Child& child, std::string* out) {
  int in = child.take_stdin_fd();
  if (in >= 0) ::close(in);
  int out_fd = child.take_stdout_fd();
  int err_fd = child.take_stderr_fd();
  drain(out_fd, err_fd, out);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  return child.wait();
}

}  // namespace

Result<Captured> run_capture(SpawnRequest request) {
  request.stdout_mode = Stdio::Pipe;
  auto child = spawn(request);
  if (!child) return make_error(child.error());
  Captured captured;
  captured.status = finish(*child, &captured.out);
  return captured;
}

Result<ExitStatus> run_wait(const SpawnRequest& request) {
  auto child = spawn(request);
  if (!child) return make_error(child.error());
  return finish(*child, nullptr);
}

}  // namespace platform
