#pragma once
// An exclusive lock on a file, taken without waiting. The system releases it when the holder
// ends, however it ends; processes started later never inherit it. The file is created when
// missing and never deleted, so no one can lock a file that is about to vanish.
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class FileLock {
 public:
  enum class State {
    Held,    // ours until this object is destroyed
    Busy,    // another holder has it (another process, or another FileLock of this one)
    Failed,  // the file could not be created, opened or locked; see error()
  };

  static FileLock try_take(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  ~FileLock();

  State state() const { return state_; }
  // The system's reason for Failed, e.g. "Is a directory (os error 21)"; empty otherwise.
  const std::string& error() const { return error_; }

  struct Impl;

 private:
  FileLock(State state, std::unique_ptr<Impl> impl, std::string error);
  State state_;
  std::unique_ptr<Impl> impl_;
  std::string error_;
};

}  // namespace platform
