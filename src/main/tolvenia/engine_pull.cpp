/*
 * Makes sure a model is present in the engine. A GET of /api/tags is checked first, and only a
 * model not listed there is pulled with a streamed POST to /api/pull. The streamed answer is cut
 * into lines, and each is parsed as a JSON progress object and published as status text and a
 * percent. An error line ends the stream, and only a "success" status counts as done. Either
 * outcome is published as a status, never returned.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "main/paths.h"
#include "main/progress.h"
#include "main/text_forms.h"
#include "main/tolvenia/engine.h"
#include "main/tolvenia/status.h"
#include "platform/line_splitter.h"

namespace launcher::tolvenia {

namespace {

// Only unsigned integers count; a negative, fractional or string size is treated as absent.
std::optional<uint64_t> size_member(const nlohmann::json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

bool installed(const EngineAgent& agent, const std::string& model) {
  auto answer = platform::http_send(agent.request("GET", "/api/tags"));
  // A failed request or a non-200 answer counts as not installed, so a pull is attempted.
  return answer && answer->status == 200 && model_listed(answer->body, model);
}

void publish_ready(const shell::AppHandle& app, const std::string& model, bool set_phase) {
  publish_status(app, [&](AppStatus& s) {
    // The phase is set only on the already-installed path; after a pull, the earlier publishes
    // have already set it.
    if (set_phase) s.phase = "downloading";
    s.message = "Modelo " + model + " listo.";
    s.percent = 100;
  });
}

enum class Outcome { Next, Failed };

// One progress line of the pull's answer.
Outcome progress_line(const shell::AppHandle& app, const std::string& model, std::string_view raw,
                      bool& succeeded) {
  const std::string_view text = trim_white_space(raw);
  // Blank and non-JSON lines are skipped, not treated as errors.
  if (text.empty()) return Outcome::Next;
  auto line = nlohmann::json::parse(text, nullptr, false);
  if (line.is_discarded()) return Outcome::Next;
  if (line.is_object() && line.contains("error")) return Outcome::Failed;

  std::string status;
  std::optional<uint64_t> total, completed;
  if (line.is_object()) {
    if (auto it = line.find("status"); it != line.end() && it->is_string()) {
      status = it->get<std::string>();
    }
    total = size_member(line, "total");
    completed = size_member(line, "completed");
  }
  int percent = -1;
  std::string message;
  // A percent needs both sizes and a non-zero total; otherwise the status text is shown, left
  // empty when the line has none.
  if (total && completed && *total != 0) {
    percent = progress_percent(*completed, *total);
    message = "Descargando el modelo " + model + " — " + std::to_string(percent) + "%";
  } else {
    message = "Preparando el modelo " + model + " (" + status + ")…";
  }
  log_line(message);
  publish_status(app, [&](AppStatus& s) {
    s.phase = "downloading";
    s.message = message;
    s.percent = percent;
  });
  if (status == "success") succeeded = true;
  return Outcome::Next;
}

}  // namespace

// With model "llama3.2", the names "llama3.2", "llama3.2:3b" and "llama3.2-instruct" match, while
// "llama3.20" does not; the model field must match exactly. Unparsable JSON or a missing models
// array gives false.
bool model_listed(std::string_view tags_json, const std::string& model) {
  auto doc = nlohmann::json::parse(tags_json, nullptr, false);
  if (!doc.is_object()) return false;
  auto models = doc.find("models");
  if (models == doc.end() || !models->is_array()) return false;
  for (const auto& entry : *models) {
    if (!entry.is_object()) continue;
    if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      if (n == model) return true;
      if (n.size() > model.size() && n.starts_with(model) &&
          (n[model.size()] == '-' || n[model.size()] == ':')) {
        return true;
      }
    }
    if (auto tag = entry.find("model"); tag != entry.end() && tag->is_string()) {
      if (tag->get_ref<const std::string&>() == model) return true;
    }
  }
  return false;
}

void pull_model(const shell::AppHandle& app, const EngineAgent& agent, const std::string& model) {
  if (installed(agent, model)) {
    publish_ready(app, model, true);
    log_line("Modelo '" + model + "' ya estaba descargado.");
    return;
  }
  publish_status(app, [&](AppStatus& s) {
    s.phase = "downloading";
    s.message = "Descargando el modelo " + model + " (solo la primera vez)…";
    s.percent = -1;
  });

  platform::HttpRequest request = agent.request("POST", "/api/pull");
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"name\":" + json_string(model) + "}";
  request.buffer_size = 8192;

  bool succeeded = false;
  bool failed = false;
  // No progress object comes near the splitter's bound: a longer line is skipped whole, as a line
  // that is not JSON is, and only the line in progress is ever held.
  platform::LineSplitter lines;
  auto line = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    failed = progress_line(app, model, text, succeeded) == Outcome::Failed;
    // Returns false after an error line, and failed keeps that result for the checks below.
    return !failed;
  };
  platform::HttpStreamHandlers handlers;
  // Every response status is accepted; a refusal shows up as an error line or as a stream without
  // "success".
  handlers.on_response = [](const platform::HttpResponse&) { return true; };
  handlers.on_data = [&](std::string_view piece) { return lines.feed(piece, line); };
  auto result = platform::http_stream(request, handlers);
  // A body that ends without a line feed still ends its last line.
  if (result && !failed) {
    if (auto last = lines.finish()) line(*last);
  }
  // A refused request, an error line or a stream without "success" all end in the warning; a
  // read that fails after "success" does not.
  if (succeeded && !failed) {
    log_line("Modelo '" + model + "' listo.");
    publish_ready(app, model, false);
    return;
  }
  log_line("No se pudo descargar '" + model + "' automáticamente.");
  publish_status(app, [&](AppStatus& s) {
    s.phase = "warning";
    s.message =
        "No se pudo descargar " + model + " automáticamente; podrás reintentar desde la app.";
    s.percent = -1;
  });
}

}  // namespace launcher::tolvenia
