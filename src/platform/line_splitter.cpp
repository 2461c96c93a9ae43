#include "platform/line_splitter.h"

namespace platform {

bool LineSplitter::feed(std::string_view piece,
                        const std::function<bool(std::string_view)>& on_line) {
  // The line's head, when the line is cut rather than dropped; false when on_line says stop.
  auto overflow = [&](std::string_view more) {
    bool go = true;
    if (!overlong_ && mode_ == Overlong::Cut) {
      pending_.append(more.substr(0, kMaxLine - pending_.size()));
      go = on_line(pending_);
    }
    drop_pending();
    return go;
  };
  std::size_t start = 0;
  // Only the new bytes are searched; the line in progress holds no line feed.
  for (std::size_t nl; (nl = piece.find('\n', start)) != std::string_view::npos;) {
    std::string_view part = piece.substr(start, nl - start);
    start = nl + 1;
    if (overlong_ || pending_.size() + part.size() > kMaxLine) {
      if (!overflow(part)) return false;
      continue;
    }
    bool go;
    if (pending_.empty()) {
      go = on_line(part);
    } else {
      pending_.append(part);
      go = on_line(pending_);
      pending_.clear();
    }
    if (!go) return false;
  }
  std::string_view rest = piece.substr(start);
  if (overlong_ || pending_.size() + rest.size() > kMaxLine) {
    // The rest of this line up to its line feed is skipped without being kept.
    const bool go = overflow(rest);
    overlong_ = true;
    return go;
  }
  pending_.append(rest);
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  const bool whole = !overlong_ && !pending_.empty();
  std::string last;
  last.swap(pending_);
  overlong_ = false;
  if (!whole) return std::nullopt;
  return last;
}

void LineSplitter::drop_pending() {
  std::string().swap(pending_);
  overlong_ = false;
}

}  // namespace platform
