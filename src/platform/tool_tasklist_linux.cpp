// tasklist [/FI "PID eq n"] [/FO TABLE|CSV] [/NH]: the Windows listing, from /proc.
#include <algorithm>
#include <functional>
#include <sstream>

#include "platform/fs.h"
#include "platform/tools_builtin.h"

namespace platform {

namespace {

// Written to standard output, not as an error, when no process passes the filters.
constexpr const char* kNoTasks =
    "INFO: No tasks are running which match the specified criteria.\r\n";

// The text goes to standard error and the exit code is 1.
BuiltinRun failure(std::string text) {
  BuiltinRun run;
  run.err = std::move(text);
  run.code = 1;
  return run;
}

std::optional<uint64_t> parse_number(const std::string& text) {
  // At most 19 digits, so the largest value, 9999999999999999999, still fits in 64 bits without
  // overflow; empty or non-digit text gives nothing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

using Filter = std::function<bool(const ProcessInfo&)>;

// "PID eq 1234", "IMAGENAME eq name*"; nothing when the filter is not understood.
std::optional<Filter> parse_filter(const std::string& text) {
  std::istringstream words(text);
  std::string name, op, value;
  if (!(words >> name >> op)) return std::nullopt;
  // The value is everything after the operator, with leading spaces skipped here and trailing
  // spaces trimmed on the next line, so "PID eq 1234 " gives 1234.
  std::getline(words >> std::ws, value);
  while (!value.empty() && value.back() == ' ') value.pop_back();
  // Field names and operators are matched without regard to case.
  name = ascii_lower(name);
  op = ascii_lower(op);
  if (value.empty()) return std::nullopt;
  if (name == "pid") {
    auto n = parse_number(value);
    if (!n) return std::nullopt;
    uint64_t v = *n;
    // Six comparisons; an operator not among them makes the filter unrecognized.
    static const std::vector<std::pair<std::string, std::function<bool(uint64_t, uint64_t)>>> ops =
        {{"eq", std::equal_to<>()}, {"ne", std::not_equal_to<>()},  {"gt", std::greater<>()},
         {"lt", std::less<>()},     {"ge", std::greater_equal<>()}, {"le", std::less_equal<>()}};
    for (const auto& [word, cmp] : ops)
      if (op == word) return Filter([v, cmp](const ProcessInfo& p) { return cmp(p.pid, v); });
    return std::nullopt;
  }
  if (name == "imagename" && (op == "eq" || op == "ne")) {
    std::string pattern = ascii_lower(value);
    // A trailing * makes it a prefix match: "IMAGENAME eq bash*" matches "bash" and "bash-5",
    // while a lone "*" matches every name. ne inverts the match.
    bool prefix = pattern.ends_with("*");
    if (prefix) pattern.pop_back();
    bool equal = op == "eq";
    return Filter([pattern, prefix, equal](const ProcessInfo& p) {
      std::string image = ascii_lower(p.name);
      bool match = prefix ? image.starts_with(pattern) : image == pattern;
      return match == equal;
    });
  }
  return std::nullopt;
}

// The resident memory in the Windows form, "12,345 K".
std::string memory_text(uint32_t pid) {
  uint64_t kib = 0;
  if (auto status = read_file("/proc/" + std::to_string(pid) + "/status")) {
    // Searching for the newline in front makes the match start at the beginning of a line; the 7
    // skipped characters are "\nVmRSS:", and the number after them is in kB.
    std::size_t at = status->find("\nVmRSS:");
    if (at != std::string::npos) {
      std::istringstream in(status->substr(at + 7));
      in >> kib;
    }
  }
  // A missing status file or VmRSS line gives "0 K". Commas go before every third digit from the
  // right: 12345 puts one before index 2 ((5-2)%3==0), giving "12,345".
  std::string digits = std::to_string(kib);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return grouped + " K";
}

std::string left(std::string text, std::size_t width) {
  // Text longer than the width is cut, so columns never shift.
  if (text.size() > width) text.resize(width);
  return text + std::string(width - text.size(), ' ');
}

std::string right(const std::string& text, std::size_t width) {
  // Text already at least as wide as the column is returned unpadded.
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string table_row(const std::string& name, const std::string& pid, const std::string& session,
                      const std::string& number, const std::string& memory) {
  // Column widths 25, 8, 16, 11 and 12, one space apart, match the rule of '=' under the header.
  return left(name, 25) + " " + right(pid, 8) + " " + left(session, 16) + " " + right(number, 11) +
         " " + right(memory, 12) + "\r\n";
}

std::string csv_row(const std::vector<std::string>& fields) {
  std::string row;
  // Example: {"a","b"} becomes "a","b" with each field in double quotes and a CRLF at the end.
  for (const auto& f : fields) row += (row.empty() ? "\"" : ",\"") + f + "\"";
  return row + "\r\n";
}

}  // namespace

BuiltinRun tasklist_tool(const std::vector<std::string>& args) {
  std::vector<Filter> filters;
  bool csv = false;
  bool header = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // /FI and /FO each take the following argument as their value.
    if (is_switch(args[i], "fi") || is_switch(args[i], "fo")) {
      if (i + 1 >= args.size())
        return failure("ERROR: Invalid syntax. Value expected for '" + args[i] + "'.\r\n" +
                       "Type \"TASKLIST /?\" for usage.\r\n");
      const std::string& value = args[++i];
      // i has already moved to the value, so args[i-1] is the switch itself.
      if (is_switch(args[i - 1], "fi")) {
        auto filter = parse_filter(value);
        if (!filter) return failure("ERROR: The search filter cannot be recognized.\r\n");
        // Several /FI filters combine: a process is shown only if every one of them accepts it.
        filters.push_back(std::move(*filter));
      } else {
        std::string format = ascii_lower(value);
        if (format != "table" && format != "csv")
          return failure("ERROR: Invalid value for '/FO' option.\r\n");
        // When /FO is given more than once, the last one decides the format.
        csv = format == "csv";
      }
    } else if (is_switch(args[i], "nh")) {
      header = false;
    } else {
      return failure("ERROR: Invalid argument/option - '" + args[i] + "'.\r\n" +
                     "Type \"TASKLIST /?\" for usage.\r\n");
    }
  }

  std::vector<ProcessInfo> table = list_processes();
  // Rows are listed in increasing PID order.
  std::sort(table.begin(), table.end(),
            [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  std::vector<ProcessInfo> shown;
  for (const auto& p : table)
    if (std::all_of(filters.begin(), filters.end(), [&](const Filter& f) { return f(p); }))
      shown.push_back(p);

  BuiltinRun run;
  if (shown.empty()) {
    run.out = kNoTasks;
    return run;
  }
  if (csv) {
    if (header) run.out = csv_row({"Image Name", "PID", "Session Name", "Session#", "Mem Usage"});
    for (const auto& p : shown)
      run.out += csv_row({p.name, std::to_string(p.pid), "Console", "1", memory_text(p.pid)});
  } else {
    // The table starts with a blank line; with /NH the header and its rule are left out.
    run.out = "\r\n";
    if (header) {
      run.out += table_row("Image Name", "PID", "Session Name", "Session#", "Mem Usage");
      run.out += std::string(25, '=') + " " + std::string(8, '=') + " " + std::string(16, '=') +
                 " " + std::string(11, '=') + " " + std::string(12, '=') + "\r\n";
    }
    for (const auto& p : shown)
      run.out += table_row(p.name, std::to_string(p.pid), "Console", "1", memory_text(p.pid));
  }
  return run;
}

}  // namespace platform
