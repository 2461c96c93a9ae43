/*
 * Asks the engine to pull a model and follows its streamed reply, one JSON object per line,
 * turning each line into a log entry and a "downloading" status. PullReader holds the line
 * splitter and three flags: success is set by a "success" status line, errored by any line with an
 * "error" member, and stopped whenever a line forces reading to end. stream_pull wires the reader
 * into the HTTP stream handlers. It hands over a final line without a line feed only when the
 * stream ended without failure and without a stop.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/engine.h"
#include "main/paths.h"
#include "main/progress.h"
#include "main/status.h"
#include "main/text_forms.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/line_splitter.h"

namespace launcher {

namespace {

// The same six characters as isspace in the "C" locale, tested without depending on the locale.
bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// Sizes count only as non-negative integers within 64 bits, as written (no fraction, exponent or
// sign): exactly the values the parser keeps as unsigned integers.
std::optional<uint64_t> size_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

enum class LineOutcome { Go, Stop };

class PullReader {
 public:
  PullReader(const shell::AppHandle& app, const std::string& model, std::string_view dash)
      : app_(app), model_(model), dash_(dash) {}

  // Feeds a piece of the body; Stop when reading must end.
  LineOutcome feed(std::string_view piece) {
    // The splitter stops as soon as a line returns false, and that stop is passed on as Stop to
    // the HTTP stream.
    const bool go = splitter_.feed(
        piece, [this](std::string_view text) { return line(text) == LineOutcome::Go; });
    return go ? LineOutcome::Go : LineOutcome::Stop;
  }

  // The stream ended normally: a last line without a line feed still counts.
  void finish() {
    // After a stop, any text still buffered is dropped.
    if (stopped_) return;
    if (auto last = splitter_.finish()) line(*last);
  }

  bool success() const { return success_ && !errored_; }
  bool stopped() const { return stopped_; }

 private:
  LineOutcome line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    // Invalid UTF-8 ends the read. It does not set errored_, so a success line seen earlier still
    // counts.
    if (!platform::is_valid_utf8(text)) return stop();
    if (blank(text)) return LineOutcome::Go;
    auto doc = nlohmann::json::parse(text, nullptr, false);
    // Lines that are not JSON are skipped and reading goes on.
    if (doc.is_discarded()) return LineOutcome::Go;
    // A JSON value that is not an object, such as an array or a number, is read as an empty object
    // and gives the "Preparando" message with an empty status.
    if (!doc.is_object()) doc = nlohmann::json::object();
    // An "error" member of any type counts, and it fails the pull even after an earlier success
    // line.
    if (doc.contains("error")) {
      errored_ = true;
      return stop();
    }

    std::string status;
    if (auto it = doc.find("status"); it != doc.end() && it->is_string()) {
      status = it->get<std::string>();
    }
    const auto total = size_member(doc, "total");
    const auto completed = size_member(doc, "completed");

    int percent = -1;
    std::string message;
    // A percent is shown only when both sizes are present and total is above 0; otherwise percent
    // stays -1 and the message names the status.
    if (total && completed && *total > 0) {
      percent = progress_percent(*completed, *total);
      message = "Descargando el modelo " + model_ + " " + std::string(dash_) + " " +
                std::to_string(percent) + "%";
    } else {
      message = "Preparando el modelo " + model_ + " (" + status + ")...";
    }
    log_line(message);
    publish_status(app_, [&](AppStatus& s) {
      s.phase = "downloading";
      s.message = message;
      s.percent = percent;
    });
    // The success line is still logged and published before the flag is set.
    if (status == "success") success_ = true;
    return LineOutcome::Go;
  }

  LineOutcome stop() {
    stopped_ = true;
    return LineOutcome::Stop;
  }

  // app_ and model_ are references, so the reader must not outlive the caller's objects;
  // stream_pull keeps it on its own stack.
  const shell::AppHandle& app_;
  const std::string& model_;
  std::string_view dash_;
  // The members we read fit in far less than its bound; a longer line is not one of ours.
  platform::LineSplitter splitter_;
  bool success_ = false;
  bool errored_ = false;
  bool stopped_ = false;
};

}  // namespace

bool pull_model(const shell::AppHandle& app, const std::string& model) {
  return stream_pull(app, pull_request(kOllamaBase, model), model, "-");
}

platform::HttpRequest pull_request(const std::string& base_url, const std::string& model) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/pull";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"name\":" + json_string(model) + "}";
  // Each body piece handed to the reader is at most this many bytes.
  request.buffer_size = 8192;
  return request;
}

bool stream_pull(const shell::AppHandle& app, const platform::HttpRequest& request,
                 const std::string& model, std::string_view dash) {
  PullReader reader(app, model, dash);
  bool answered = false;
  platform::HttpStreamHandlers handlers;
  handlers.on_response = [&](const platform::HttpResponse&) {
    answered = true;
    return true;
  };
  handlers.on_data = [&](std::string_view piece) { return reader.feed(piece) == LineOutcome::Go; };
  auto result = platform::http_stream(request, handlers);
  // Only a request that failed before any answer returns false at once. After an answer, the
  // reader decides, so a success line received before a broken connection still counts.
  if (!answered && !result) return false;
  // The unterminated last line is read only after a clean end.
  if (result && !reader.stopped()) reader.finish();
  return reader.success();
}

}  // namespace launcher
