// Takes the file lock named by its argument and prints what came of it ("held", "busy" or
// "failed: why"); while it holds the lock it stays until killed.
#include <chrono>
#include <iostream>
#include <thread>

#include "platform/file_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  platform::FileLock lock = platform::FileLock::try_take(argv[1]);
  switch (lock.state()) {
    case platform::FileLock::State::Held:
      std::cout << "held" << std::endl;
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    case platform::FileLock::State::Busy:
      std::cout << "busy" << std::endl;
      return 0;
    case platform::FileLock::State::Failed:
      std::cout << "failed: " << lock.error() << std::endl;
      return 1;
  }
}
