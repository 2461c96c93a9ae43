/*
 * Ends the processes the launcher started and tracks each stop in the shared PendingStops list
 * until it is confirmed. Callers move a child out of its mutex slot, list a PendingStop, unlock,
 * then kill it. wait_stop polls that one stop and removes its record, while wait_pending_stops
 * lets shutdown wait for stops that other threads are running. A stop counts as done when its
 * process has ended and its port has no listener and can be bound again.
 */
#include "main/stops.h"

#include <filesystem>
#include <system_error>

#include "main/paths.h"
#include "main/port_owners.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/tools.h"

namespace launcher {

namespace {
// Port and is_engine take no part, so a record with the same label and pid but another port counts
// as a duplicate.
bool same_stop(const PendingStop& a, const PendingStop& b) {
  return a.label == b.label && a.pid == b.pid;
}

const char* flag(bool b) {
  return b ? "true" : "false";
}

}  // namespace

std::string port_text(const std::optional<uint16_t>& port) {
  return port ? "Some(" + std::to_string(*port) + ")" : "None";
}

// The first record for a label and pid is kept; a later duplicate is dropped.
void pending_stop_add(const shell::AppHandle& app, const PendingStop& stop) {
  auto list = app.state<PendingStops>().list.lock();
  for (const auto& s : *list) {
    if (same_stop(s, stop)) return;
  }
  list->push_back(stop);
}

// For an engine record the owned-pid file is deleted first, its error ignored, even when no
// matching record is listed.
void pending_stop_remove(const shell::AppHandle& app, const PendingStop& stop) {
  if (stop.is_engine) {
    std::error_code ec;
    std::filesystem::remove(owned_pid_path(), ec);
  }
  auto list = app.state<PendingStops>().list.lock();
  std::erase_if(*list, [&](const PendingStop& s) { return same_stop(s, stop); });
}

// With `running`, the handle decides whether the process ended; without it, the process table is
// asked for the number. A port still accepting connections is held, a silent one counts as
// released only if it can be bound, and no port counts as released.
StopCheck check_stop(const PendingStop& stop, const StillRunning& running) {
  StopCheck c;
  c.pid_dead = running ? !running() : !platform::process_exists(stop.pid);
  if (!stop.port) {
    c.port_released = true;
  } else if (platform::can_connect_loopback(*stop.port)) {
    c.port_released = false;
  } else {
    c.port_released = platform::can_bind_loopback(*stop.port);
  }
  return c;
}

// Sleeps 100 ms after each unfinished check, so the wait ends after about 2.5 s. From the 6th
// check on, about 0.5 s in, an ended process is enough even while the port is still held. The
// record is removed on every path.
void wait_stop(const shell::AppHandle& app, const PendingStop& stop, const StillRunning& running) {
  StopCheck last;
  bool done = false;
  for (int check = 1; check <= 25; ++check) {
    last = check_stop(stop, running);
    if (last.pid_dead && last.port_released) {
      log_line(stop.label + ": pid=" + std::to_string(stop.pid) + " terminado; puerto " +
               port_text(stop.port) + " sin listener y enlazable");
      done = true;
      break;
    }
    if (check >= 6 && last.pid_dead) {
      log_line(stop.label + ": pid=" + std::to_string(stop.pid) +
               " muerto; se cierra sin esperar el puerto " + port_text(stop.port));
      done = true;
      break;
    }
    platform::sleep_ms(100);
  }
  if (!done) {
    log_line("WARNING " + stop.label + ": espera agotada pid_dead=" + flag(last.pid_dead) +
             " port_released=" + flag(last.port_released) + " pid=" + std::to_string(stop.pid) +
             " port=" + port_text(stop.port));
  }
  pending_stop_remove(app, stop);
}

// Each pass checks a copy, so the lock is not held while probing. Records also vanish when other
// threads' wait_stop finishes, and an empty list ends the wait. From pass 5 on, an ended process
// suffices. After 25 passes each leftover is logged, but only ended ones are removed.
void wait_pending_stops(const shell::AppHandle& app) {
  auto& stops = app.state<PendingStops>().list;
  for (int pass = 0; pass < 25; ++pass) {
    std::vector<PendingStop> copy = *stops.lock();
    if (copy.empty()) return;
    for (const auto& stop : copy) {
      StopCheck c = check_stop(stop);
      if (c.pid_dead && (c.port_released || pass >= 5)) pending_stop_remove(app, stop);
    }
    platform::sleep_ms(100);
  }
  std::vector<PendingStop> left = *stops.lock();
  for (const auto& stop : left) {
    StopCheck c = check_stop(stop);
    log_line("WARNING cierre pendiente " + stop.label + ": pid_dead=" + flag(c.pid_dead) +
             " port_released=" + flag(c.port_released) + " pid=" + std::to_string(stop.pid) +
             " port=" + port_text(stop.port));
    if (c.pid_dead) pending_stop_remove(app, stop);
  }
}

// /T ends the whole process tree and /F forces it. CREATE_NO_WINDOW keeps a console window from
// appearing.
void taskkill_tree(uint32_t pid) {
  platform::ToolCommand cmd;
  cmd.program = "taskkill";
  cmd.args = {"/PID", std::to_string(pid), "/T", "/F"};
  cmd.stdout_mode = platform::Stdio::Null;
  cmd.stderr_mode = platform::Stdio::Null;
  cmd.creation_flags = platform::CREATE_NO_WINDOW;
  (void)platform::run_tool(cmd);
}

// Order: the child's tree while its number is still live, then every process listening on the
// port, then the child through its handle, then the wait.
void kill_backend_child(const shell::AppHandle& app, const shell::SidecarChild& child,
                        std::optional<uint16_t> port) {
  const uint32_t pid = child.pid();
  PendingStop record{"kill_backend_child", pid, port};
  log_line("kill_backend_child: terminando sidecar backend (pid=" + std::to_string(pid) + ")");
  // Once the sidecar's output thread has reaped it, the number may name someone else's process:
  // neither the tree stop nor the wait reaches it then.
  (void)child.with_live_pid(taskkill_tree);
  if (port) {
    for (uint32_t listener : port_owners(*port)) {
      log_line("kill_backend_child: terminando pid=" + std::to_string(listener) +
               " que escucha en el puerto " + std::to_string(*port));
      taskkill_tree(listener);
    }
  }
  platform::Status killed = child.kill();
  if (!killed) {
    log_line("kill_backend_child: kill pid=" + std::to_string(pid) + " " + killed.error());
  }
  // Once the child is reaped, child_alive reports it ended instead of asking about a number that
  // may be reused.
  wait_stop(app, record, [&child] { return child_alive(child, platform::process_exists); });
  log_line("kill_backend_child: OK");
}

// Takes the engine by value, so the child handle dies with this call. With a handle, the tree
// kill, kill and reap come first, and the wait asks that handle. Without one, the tree is ended by
// the recorded number, and the wait asks the process table.
void kill_engine_child(const shell::AppHandle& app, OllamaChild engine, const PendingStop& record,
                       const std::string& announcement) {
  log_line(announcement);
  StillRunning running;  // without a handle, the record's number is all there is
  if (engine.child) {
    // Once reaped, the child's number may name another program's process: neither the tree stop
    // nor the wait reaches it then.
    (void)engine.child->with_live_pid(taskkill_tree);
    (void)engine.child->kill();
    (void)engine.child->wait();
    running = [&engine] { return child_alive(*engine.child, platform::process_exists); };
  } else {
    taskkill_tree(engine.pid);
  }
  wait_stop(app, record, running);
  log_line("kill_ollama_child: OK");
}

// Does nothing on an empty slot. Otherwise it follows the same order as start_backend_sidecar:
// move the child out, list the stop, unlock, then kill.
void kill_backend_slot(const shell::AppHandle& app, std::optional<uint16_t> port) {
  auto slot = app.state<BackendState>().child.lock();
  if (!*slot) return;
  shell::SidecarChild child = std::move(**slot);
  slot->reset();
  pending_stop_add(app, PendingStop{"kill_backend_child", child.pid(), port});
  slot.unlock();
  kill_backend_child(app, child, port);
}

}  // namespace launcher
