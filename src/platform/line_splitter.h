#pragma once
// Cutting a byte stream into lines while holding only the line in progress.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Lines end at a line feed, which is removed. A line longer than kMaxLine bytes (its line feed
// not counted) is never held whole: with Overlong::Drop it is dropped, up to and including its
// line feed; with Overlong::Cut its first kMaxLine bytes come as the line and the rest of it is
// dropped. Either way the lines after it come as usual, and a peer cannot fill our memory.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1024 * 1024;
  enum class Overlong { Drop, Cut };

  explicit LineSplitter(Overlong overlong = Overlong::Drop) : mode_(overlong) {}

  // Calls `on_line` for each line that `piece` completes, in order. Answers false as soon as
  // `on_line` does, leaving the rest of the piece unread.
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& on_line);
  // The end of the stream: the last line, which has no line feed, unless it is empty or dropped.
  std::optional<std::string> finish();

 private:
  void drop_pending();

  Overlong mode_;
  std::string pending_;
  bool overlong_ = false;  // inside a line already longer than kMaxLine
};

}  // namespace platform
