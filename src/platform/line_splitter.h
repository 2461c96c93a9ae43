#pragma once
// Cutting a byte stream into lines while holding only the line in progress.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Lines end at a line feed, which is removed. A line longer than kMaxLine bytes (its line feed
// not counted) is dropped whole, up to and including its line feed, without being kept; the
// lines after it come as usual. Nothing we read carries a longer line, and holding one would let
// a peer fill our memory.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1024 * 1024;

  // Calls `on_line` for each line that `piece` completes, in order. Answers false as soon as
  // `on_line` does, leaving the rest of the piece unread.
  bool feed(std::string_view piece, const std::function<bool(std::string_view)>& on_line);
  // The end of the stream: the last line, which has no line feed, unless it is empty or dropped.
  std::optional<std::string> finish();

 private:
  void drop_pending();

  std::string pending_;
  bool overlong_ = false;  // inside a line already longer than kMaxLine
};

}  // namespace platform
