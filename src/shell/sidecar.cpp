#include "shell/sidecar.h"

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/fs.h"
#include "platform/pipe_reader.h"

namespace shell {

void SidecarReceiver::Channel::push(CommandEvent e) {
  {
    std::lock_guard lock(m);
    if (closed) return;
    queue.push_back(std::move(e));
  }
  cv.notify_all();
}

void SidecarReceiver::Channel::close() {
  {
    std::lock_guard lock(m);
    closed = true;
  }
  cv.notify_all();
}

std::optional<CommandEvent> SidecarReceiver::recv() {
  if (!ch_) return std::nullopt;
  std::unique_lock lock(ch_->m);
  ch_->cv.wait(lock, [&] { return !ch_->queue.empty() || ch_->closed; });
  if (ch_->queue.empty()) return std::nullopt;
  CommandEvent e = std::move(ch_->queue.front());
  ch_->queue.pop_front();
  return e;
}

uint32_t SidecarChild::pid() const {
  return child_ ? child_->pid() : 0;
}

platform::Status SidecarChild::kill() const {
  if (!child_) return platform::make_error(platform::os_error_text(ESRCH));
  return child_->kill();
}

bool SidecarChild::with_live_pid(const std::function<void(uint32_t)>& fn) const {
  return child_ && child_->with_live_pid(fn);
}

SidecarCommand& SidecarCommand::env(std::string name, std::string value) {
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

SidecarCommand& SidecarCommand::args(std::vector<std::string> args) {
  args_ = std::move(args);
  return *this;
}

namespace {

// Delivers the output as lines in arrival order, then the end of the process, then closes.
void forward_output(std::shared_ptr<platform::Child> child, int out_fd, int err_fd,
                    std::shared_ptr<SidecarReceiver::Channel> channel) {
  platform::read_lines(out_fd, err_fd, [&](platform::PipeLine line) {
    using Kind = CommandEvent::Kind;
    Kind kind = line.kind == platform::PipeLine::Kind::Error ? Kind::Error
                : line.kind == platform::PipeLine::Kind::Err ? Kind::Stderr
                                                             : Kind::Stdout;
    channel->push(CommandEvent{kind, std::move(line.data), std::nullopt});
  });
  platform::ExitStatus status = child->wait();
  channel->push(CommandEvent{CommandEvent::Kind::Terminated, {}, status});
  channel->close();
}

}  // namespace

platform::Result<std::pair<SidecarReceiver, SidecarChild>> SidecarCommand::spawn() {
  platform::SpawnRequest request;
  request.program = program_.string();
  request.args = args_;
  request.env = env_;
  request.stdin_mode = platform::Stdio::Null;
  request.stdout_mode = platform::Stdio::Pipe;
  request.stderr_mode = platform::Stdio::Pipe;
  request.creation_flags = platform::CREATE_NO_WINDOW;
  auto started = platform::spawn(request);
  if (!started) return platform::make_error(started.error());

  auto child = std::make_shared<platform::Child>(std::move(started.value()));
  int out_fd = child->take_stdout_fd();
  int err_fd = child->take_stderr_fd();
  auto channel = std::make_shared<SidecarReceiver::Channel>();
  try {
    std::thread(forward_output, child, out_fd, err_fd, channel).detach();
  } catch (const std::system_error& e) {
    platform::close_fd(out_fd);
    platform::close_fd(err_fd);
    (void)child->kill();
    child->wait();
    return platform::make_error(e.what());
  }
  return std::make_pair(SidecarReceiver(channel), SidecarChild(child));
}

std::filesystem::path sidecar_path(const std::filesystem::path& dir, const std::string& name) {
  return dir / platform::executable_file_name(name);
}

}  // namespace shell
