/*
 * Sends every bootstrap status change through one function, so the log and the published status
 * carry the same text. Other status fields, such as backend_error, keep their last values.
 */
#include "main/brisvana/status.h"

#include "main/paths.h"
#include "main/status.h"

namespace launcher::brisvana {

void set_status(const shell::AppHandle& app, const std::string& phase, int32_t percent,
                const std::string& message) {
  log_line(message);
  publish_status(app, [&](AppStatus& s) {
    s.phase = phase;
    s.message = message;
    s.percent = percent;
  });
}

}  // namespace launcher::brisvana
