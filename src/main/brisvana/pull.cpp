/*
 * Makes sure a model is installed on the local engine. A 5-second /api/tags check comes first, and
 * the streamed pull runs only when that request fails, its body is not valid UTF-8, or the model
 * is not listed.
 */
#include "main/brisvana/pull.h"

#include <chrono>

#include "main/brisvana/status.h"
#include "main/engine.h"
#include "main/text_forms.h"
#include "platform/env.h"
#include "platform/http.h"

namespace launcher::brisvana {

bool tags_list_model(std::string_view tags_body, const std::string& model) {
  // The closing quote is part of the search, so "llama3" does not match a listed "llama3:8b".
  const std::string quoted = json_string(model);
  return tags_body.find("\"name\":" + quoted) != std::string_view::npos ||
         tags_body.find("\"name\": " + quoted) != std::string_view::npos;
}

bool pull_model(const shell::AppHandle& app, uint16_t port, const std::string& model) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  platform::HttpRequest tags;
  tags.url = base + "/api/tags";
  tags.total_timeout = std::chrono::seconds(5);
  if (auto listed = platform::http_send(tags);
      listed && platform::is_valid_utf8(listed->body) && tags_list_model(listed->body, model)) {
    set_status(app, "downloading", 100, "Modelo " + model + " ya estaba disponible.");
    return true;
  }

  platform::HttpRequest pull = pull_request(base, model);
  // The pull may stall up to 120 s between reads and may run for up to 6 hours in all.
  pull.read_timeout = std::chrono::seconds(120);
  pull.total_timeout = std::chrono::hours(6);
  return stream_pull(app, pull, model, "—");
}

}  // namespace launcher::brisvana
