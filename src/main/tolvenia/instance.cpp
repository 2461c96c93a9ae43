/*
 * Takes a file lock in the data folder and stores it as a managed state, so it lasts as long as
 * the app; only a Busy lock reports another instance.
 */
#include "main/tolvenia/instance.h"

#include "platform/file_lock.h"
#include "platform/fs.h"

namespace launcher::tolvenia {

namespace {
struct InstanceLock {
  platform::FileLock lock;
};
}  // namespace

bool another_instance_holds(const shell::AppHandle& app, const std::filesystem::path& data) {
  platform::create_dirs(data);
  platform::FileLock lock = platform::FileLock::try_take(data / "instance.lock");
  const bool busy = lock.state() == platform::FileLock::State::Busy;
  app.manage<InstanceLock>(InstanceLock{std::move(lock)});
  return busy;
}

}  // namespace launcher::tolvenia
