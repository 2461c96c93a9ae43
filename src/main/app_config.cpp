/*
 * Parses configuration JSON into an AppConfig with a cursor-based Reader. Each record is described
 * by a list of Fields whose callbacks read values straight into the output, so read_app_config,
 * read_tier and read_access drive the Reader through nested records and lists. A record may be
 * written as an object or as an array of values in declared order. Unknown object keys are
 * skipped, but their form is still checked. The first failure stops the read, and describe turns
 * it into a message with a line and column. load_app_config parses the product's built-in text
 * once and ends the program if that text is invalid.
 */
#include "main/app_config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/product.h"
#include "main/text_forms.h"
#include "platform/env.h"
#include "shell/fatal.h"

namespace launcher {

namespace {

// An error of the reader. Errors raised by a record (missing field, wrong type) get their
// position where the record ends, as errors of the text itself get theirs where they occur.
struct ReadError {
  std::string message;
  // Empty when the error comes from custom(). fix() or describe() later fills in the cursor
  // position.
  std::optional<std::size_t> index;
};
// Empty on success.
using Outcome = std::optional<ReadError>;

// Each list or record that is opened takes one from depth_, and reaching zero fails. At most 127
// containers can therefore be open at once.
constexpr int kNestingLimit = 128;

class Reader;

// One field of a record: its key, whether it must be present, and how its value is read.
struct Field {
  // Compared byte for byte with decoded object keys. The field's place in the vector is also its
  // position in the array form.
  std::string_view key;
  // A required field missing from an object, or from a short array, fails the record. An optional
  // field that is missing leaves its target as it was.
  bool required;
  // Called with the cursor at the field's value. It must consume exactly that one value.
  std::function<Outcome(Reader&)> read;
};

// Holds the text, a cursor and the remaining nesting budget. Reads skip white space first and
// leave the cursor after what they consumed. An error returns at once with no recovery.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // The message with " at line L column C".
  std::string describe(const ReadError& e) const {
    std::size_t i = e.index.value_or(i_);
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < i; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return e.message + " at line " + std::to_string(line) + " column " +
           std::to_string(i - line_start);
  }

  // Only white space may follow the document.
  Outcome end() {
    // Any byte other than space, tab, CR or LF after the document fails. An empty remainder
    // passes.
    if (skip_white_space()) return peek_error("trailing characters");
    return std::nullopt;
  }

  Outcome read_text(std::string& out) {
    auto c = skip_white_space();
    // A value missing at the end of the text reports EOF. Any other non-string value is read by
    // invalid_type, so the error can name it.
    if (!c) return peek_error("EOF while parsing a value");
    if (*c != '"') return invalid_type("a string");
    eat();
    return read_string_body(&out);
  }

  Outcome read_number(double& out) {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing a value");
    // Only a minus sign or a digit can start a number. Anything else is named by invalid_type,
    // e.g. "invalid type: boolean `true`, expected f64".
    if (*c != '-' && !is_digit(*c)) return invalid_type("f64");
    Number n;
    if (auto e = read_number_token(&n)) return e;
    out = n.value;
    return std::nullopt;
  }

  // A list whose elements are read by `element`.
  Outcome read_list(const std::function<Outcome(Reader&)>& element) {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing a value");
    // fix() places the type error at the cursor, which invalid_type has moved past the value it
    // named.
    if (*c != '[') return fix(invalid_type("a sequence"));
    // The budget is taken before the bracket is eaten, so a limit error points at the bracket
    // itself.
    if (--depth_ == 0) return peek_error("recursion limit exceeded");
    eat();
    Outcome result;
    bool first = true;
    while (true) {
      bool more = false;
      // The loop stops at the first error or at the closing bracket. element is called only when
      // another element is present.
      if ((result = next_element(first, more)) || !more) break;
      if ((result = element(*this))) break;
    }
    // The budget is restored even after an error, and end_list still runs. Its error is returned
    // only when the elements themselves succeeded.
    ++depth_;
    Outcome closing = end_list();
    return fix(result ? result : closing);
  }

  Outcome read_text_list(std::vector<std::string>& out) {
    return read_list([&out](Reader& r) {
      // The slot is added before the string is read, so out gains one entry per element reached.
      out.emplace_back();
      return r.read_text(out.back());
    });
  }

  // A record written as an object or as an array of its values in declared order.
  Outcome read_record(std::string_view name, const std::vector<Field>& fields) {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing a value");
    std::string expected = "struct " + std::string(name);
    Outcome result;
    Outcome closing;
    // Both forms spend one nesting level, like a list. The array form takes values by position in
    // field order, and the object form takes them by key.
    if (*c == '[') {
      if (--depth_ == 0) return peek_error("recursion limit exceeded");
      eat();
      result = record_from_array(expected, fields);
      ++depth_;
      closing = end_list();
    } else if (*c == '{') {
      if (--depth_ == 0) return peek_error("recursion limit exceeded");
      eat();
      result = record_from_object(fields);
      ++depth_;
      closing = end_object();
    } else {
      // Anything other than [ or { is named, e.g. 5 gives "invalid type: integer `5`, expected
      // struct Tier".
      return fix(invalid_type(expected));
    }
    return fix(result ? result : closing);
  }

 private:
  // value goes to the field, and shown is used only in error messages.
  struct Number {
    double value = 0;
    std::string shown;  // how a wrong type names it: "integer `7`", "floating point `7.5`"
  };

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::optional<char> peek() const {
    if (i_ < s_.size()) return s_[i_];
    return std::nullopt;
  }
  void eat() { ++i_; }
  std::optional<char> next() {
    if (i_ < s_.size()) return s_[i_++];
    return std::nullopt;
  }
  std::optional<char> skip_white_space() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return std::nullopt;
  }

  // Positioned at the last byte read.
  ReadError error(std::string message) const { return {std::move(message), i_}; }
  // Positioned at the byte looked at.
  ReadError peek_error(std::string message) const {
    // Points one past the byte at the cursor, so describe reports that byte's column counting from
    // 1. At the end of the text, the index is clamped to the text's size.
    return {std::move(message), std::min(i_ + 1, s_.size())};
  }
  Outcome fix(Outcome e) const {
    // Fills in only a missing index. An inner error keeps its own position, while a custom record
    // error takes the cursor position after the record's closer has been read. For example, a
    // missing field is placed just after the closing brace.
    if (e && !e->index) e->index = i_;
    return e;
  }
  static ReadError custom(std::string message) { return {std::move(message), std::nullopt}; }

  // The value at hand is not what the field needs: read it to name it in the error.
  ReadError invalid_type(const std::string& expected) {
    // Consumes the whole offending scalar so the error lands after it, while a container is only
    // named, not consumed. An error found while reading the scalar replaces the type error.
    // Callers have already checked that a byte is present.
    std::string shown;
    switch (*peek()) {
      case 'n':
        eat();
        if (auto e = read_ident("ull")) return *e;
        shown = "null";
        break;
      case 't':
        eat();
        if (auto e = read_ident("rue")) return *e;
        shown = "boolean `true`";
        break;
      case 'f':
        eat();
        if (auto e = read_ident("alse")) return *e;
        shown = "boolean `false`";
        break;
      case '"': {
        eat();
        std::string text;
        if (auto e = read_string_body(&text)) return *e;
        shown = "string " + quoted_text(text);
        break;
      }
      case '[':
        shown = "sequence";
        break;
      case '{':
        shown = "map";
        break;
      default: {
        if (*peek() != '-' && !is_digit(*peek())) return peek_error("expected value");
        Number n;
        if (auto e = read_number_token(&n)) return *e;
        shown = n.shown;
      }
    }
    // Created as a custom error, then placed at the cursor after the scalar.
    ReadError e = custom("invalid type: " + shown + ", expected " + expected);
    e.index = i_;
    return e;
  }

  // Matches the rest of a literal byte by byte. The first wrong byte is consumed, so the error
  // points at it.
  Outcome read_ident(std::string_view rest) {
    for (char want : rest) {
      auto c = next();
      if (!c) return error("EOF while parsing a value");
      if (*c != want) return error("expected ident");
    }
    return std::nullopt;
  }

  // Reads a number at the cursor; `out` may be null when only its form matters.
  Outcome read_number_token(Number* out) {
    // start is kept so the whole token, including any minus sign, can be converted once its form
    // has been checked.
    const std::size_t start = i_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      eat();
    }
    auto first = next();
    if (!first) return error("EOF while parsing a value");
    // A leading zero may be followed only by a fraction or an exponent, so "01" fails at the 1.
    if (*first == '0') {
      if (auto c = peek(); c && is_digit(*c)) return peek_error("invalid number");
    } else if (!is_digit(*first)) {
      return error("invalid number");
    }
    while (peek() && is_digit(*peek())) eat();
    bool fraction = false;
    if (peek() == '.') {
      fraction = true;
      eat();
      bool digit = false;
      while (peek() && is_digit(*peek())) {
        eat();
        digit = true;
      }
      if (!digit) {
        // At least one digit must follow the point, so "1." fails.
        return peek() ? peek_error("invalid number") : peek_error("EOF while parsing a value");
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      fraction = true;
      eat();
      if (peek() == '+' || peek() == '-') eat();
      auto c = next();
      if (!c) return error("EOF while parsing a value");
      if (!is_digit(*c)) return error("invalid number");
      while (peek() && is_digit(*peek())) eat();
    }
    if (!out) return std::nullopt;
    const std::string_view token = s_.substr(start, i_ - start);
    double value = 0;
    // from_chars, not strtod: the reading must not follow the process locale.
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
    // An out-of-range result is split by magnitude. "1e400" (magnitude 401) is an error, while
    // "1e-400" (magnitude -399) reads as zero with the token's sign.
    if (ec == std::errc::result_out_of_range) {
      if (magnitude(token) > 0) return error("number out of range");
      value = negative ? -0.0 : 0.0;  // too small: reads as zero
    }
    out->value = value;
    // Whole numbers that fit a 64-bit integer are integers; the rest, and a minus zero, are
    // floating point.
    if (!fraction) {
      if (negative) {
        long long v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        // v != 0 sends "-0" on to floating point. A negative number below the long long range also
        // fails to convert and becomes floating point.
        if (r.ec == std::errc() && v != 0) {
          out->shown = "integer `" + std::to_string(v) + "`";
          return std::nullopt;
        }
      } else {
        unsigned long long v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        // Whole numbers up to 18446744073709551615 are shown as integers, and larger ones as
        // floating point.
        if (r.ec == std::errc()) {
          out->shown = "integer `" + std::to_string(v) + "`";
          return std::nullopt;
        }
      }
    }
    out->shown = "floating point `" + shortest_double(value) + "`";
    return std::nullopt;
  }

  // The decimal exponent of a number token's leading digit plus one (1 for "5", 0 for "0.5",
  // 400 for "1e399"); what tells an overflow from an underflow.
  static long long magnitude(std::string_view token) {
    // The value is a count, not a real exponent: the comparison with zero only needs its sign.
    auto e = token.find_first_of("eE");
    long long exp10 = 0;
    if (e != std::string_view::npos) {
      std::string_view digits = token.substr(e + 1);
      bool neg = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
      // The exponent is clamped at 1000000 so that a very long run of digits cannot overflow.
      for (char c : digits) exp10 = std::min<long long>(exp10 * 10 + (c - '0'), 1000000);
      if (neg) exp10 = -exp10;
    }
    std::string_view mantissa = token.substr(0, e);
    if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
    auto dot = mantissa.find('.');
    long long int_digits =
        static_cast<long long>(dot == std::string_view::npos ? mantissa.size() : dot);
    // The first non-zero digit decides the result. In "0.05", int_digits is 1 and the 5 sits at
    // position 3, giving 1-3+1 = -1. In "120", the 1 at position 0 gives 3.
    for (std::size_t k = 0; k < mantissa.size(); ++k) {
      if (mantissa[k] == '.' || mantissa[k] == '0') continue;
      long long pos = static_cast<long long>(k);
      // Digits before the point count down from int_digits; after it, below zero.
      long long lead = pos < int_digits ? int_digits - pos : int_digits - pos + 1;
      return lead + exp10;
    }
    return 0;  // all zeros
  }

  uint32_t hex_digit(char c) const {
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint32_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint32_t>(c - 'A' + 10);
    // 0x100 is a marker above any hex digit, and read_hex4 rejects it.
    return 0x100;
  }

  Outcome read_hex4(uint32_t& out) {
    // With fewer than four bytes left, the cursor moves to the end so the error is placed there.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return error("EOF while parsing a string");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      uint32_t d = hex_digit(s_[i_++]);
      // The bad byte has already been consumed, so the error points at it.
      if (d > 0xF) return error("invalid escape");
      out = (out << 4) | d;
    }
    return std::nullopt;
  }

  // Encodes a code point as 1 to 4 UTF-8 bytes. For example, 0xE9 gives C3 A9. The callers pass at
  // most 0x10FFFF.
  static void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  Outcome read_escape(std::string* out) {
    auto c = next();
    if (!c) return error("EOF while parsing a string");
    char plain = 0;
    switch (*c) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp;
        if (auto e = read_hex4(cp)) return e;
        if (!out) return std::nullopt;  // skipped text: only the hex digits are checked
        // A low surrogate with no high surrogate before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\') {
            // The byte after the high surrogate is consumed, so the error points at it.
            if (peek()) eat();
            return error("unexpected end of hex escape");
          }
          eat();
          if (next() != 'u') return error("unexpected end of hex escape");
          uint32_t low;
          if (auto e = read_hex4(low)) return e;
          if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(*out, cp);
        return std::nullopt;
      }
      default:
        return error("invalid escape");
    }
    if (out) *out += plain;
    return std::nullopt;
  }

  // After the opening quotation mark; `out` may be null when the text is skipped.
  Outcome read_string_body(std::string* out) {
    // start marks the first byte after the opening quote. The UTF-8 check at the closing quote
    // covers the raw bytes from there, with escapes still in their written form.
    const std::size_t start = i_;
    while (true) {
      auto c = next();
      if (!c) return error("EOF while parsing a string");
      // Text that is not UTF-8 is no JSON text, skipped or not.
      if (*c == '"') {
        if (!platform::is_valid_utf8(s_.substr(start, i_ - 1 - start))) {
          return error("invalid unicode code point");
        }
        return std::nullopt;
      }
      if (*c == '\\') {
        if (auto e = read_escape(out)) return e;
      } else if (static_cast<unsigned char>(*c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (out) {
        *out += *c;
      }
    }
  }

  // Moves to the next element of a list; `more` is false at its end (the "]" stays unread).
  Outcome next_element(bool& first, bool& more) {
    // first marks the opening element, which needs no comma. An empty "[ ]" ends at once without
    // error, and "]" right after a comma is a trailing comma.
    more = false;
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing a list");
    if (*c == ']') return std::nullopt;
    if (*c == ',' && !first) {
      eat();
      c = skip_white_space();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `]`");
    }
    if (!c) return peek_error("EOF while parsing a value");
    if (*c == ']') return peek_error("trailing comma");
    more = true;
    return std::nullopt;
  }

  // Moves to the next key of an object and reads it; `more` is false at its end.
  Outcome next_key(bool& first, bool& more, std::string& key) {
    // Works like next_element, but the step that finds another entry also reads its quoted key.
    more = false;
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') return std::nullopt;
    if (*c == ',' && !first) {
      eat();
      c = skip_white_space();
    } else if (first) {
      first = false;
    } else {
      return peek_error("expected `,` or `}`");
    }
    if (!c) return peek_error("EOF while parsing a value");
    if (*c == '}') return peek_error("trailing comma");
    // Keys are decoded by read_string_body, so an escaped key matches its field name after
    // decoding.
    if (*c != '"') return peek_error("key must be a string");
    eat();
    key.clear();
    if (auto e = read_string_body(&key)) return e;
    more = true;
    return std::nullopt;
  }

  Outcome read_colon() {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c != ':') return peek_error("expected `:`");
    eat();
    return std::nullopt;
  }

  Outcome end_list() {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing a list");
    if (*c == ']') {
      eat();
      return std::nullopt;
    }
    // Reached when an array record has more values than fields, e.g. "[1,2]" for a one-field
    // record fails at the 2 with "trailing characters", and "[1,]" fails with "trailing comma".
    if (*c == ',') {
      eat();
      if (skip_white_space() == ']') return peek_error("trailing comma");
    }
    return peek_error("trailing characters");
  }

  Outcome end_object() {
    auto c = skip_white_space();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') {
      eat();
      return std::nullopt;
    }
    // A record's entries end at '}' or at an error, so a comma here can only follow a body that
    // failed.
    if (*c == ',') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }

  Outcome record_from_array(const std::string& expected, const std::vector<Field>& fields) {
    bool first = true;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      bool more = false;
      if (auto e = next_element(first, more)) return e;
      // A short array leaves the later optional fields unset. For example, [2, "m"] fills a Tier's
      // maxRamGb and model and stops.
      if (!more) {
        if (fields[i].required) {
          // The count is the number of values present, e.g. [2] gives "invalid length 1, expected
          // struct Tier with 5 elements".
          return custom("invalid length " + std::to_string(i) + ", expected " + expected +
                        " with " + std::to_string(fields.size()) + " elements");
        }
        continue;  // keeps its default
      }
      if (auto e = fields[i].read(*this)) return e;
    }
    return std::nullopt;
  }

  Outcome record_from_object(const std::vector<Field>& fields) {
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    std::string key;
    while (true) {
      bool more = false;
      if (auto e = next_key(first, more, key)) return e;
      if (!more) break;
      // Linear search by key. f == fields.size() means the key is unknown.
      std::size_t f = 0;
      while (f < fields.size() && fields[f].key != key) ++f;
      // A repeated known key fails before its value is read. A repeated unknown key is simply
      // skipped again.
      if (f < fields.size() && seen[f]) return custom("duplicate field `" + key + "`");
      if (auto e = read_colon()) return e;
      if (f == fields.size()) {
        if (auto e = skip_value()) return e;
        continue;
      }
      seen[f] = true;
      if (auto e = fields[f].read(*this)) return e;
    }
    // Fields are checked in declared order, so only the first missing required field is reported.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && !seen[f]) {
        return custom("missing field `" + std::string(fields[f].key) + "`");
      }
    }
    return std::nullopt;
  }

  // Skips one value of any kind, checking its form. Iterative, so deep nesting cannot exhaust
  // the stack.
  Outcome skip_value() {
    // The kind of the current container travels in frame, and enclosing stacks the containers
    // outside it.
    std::vector<char> enclosing;  // '[' or '{' of the containers around the current one
    while (true) {
      auto c = skip_white_space();
      if (!c) return peek_error("EOF while parsing a value");
      bool opened = false;
      switch (*c) {
        case 'n':
          eat();
          if (auto e = read_ident("ull")) return e;
          break;
        case 't':
          eat();
          if (auto e = read_ident("rue")) return e;
          break;
        case 'f':
          eat();
          if (auto e = read_ident("alse")) return e;
          break;
        case '"':
          eat();
          if (auto e = read_string_body(nullptr)) return e;
          break;
        case '[':
        case '{':
          eat();
          opened = true;
          break;
        default:
          if (*c != '-' && !is_digit(*c)) return peek_error("expected value");
          if (auto e = read_number_token(nullptr)) return e;
      }
      // After a scalar, the surrounding container resumes and expects a comma or its closer. After
      // an opening bracket, the new container expects a value or its closer.
      char frame;
      bool accept_comma;
      if (opened) {
        frame = *c;
        accept_comma = false;
      } else if (!enclosing.empty()) {
        frame = enclosing.back();
        enclosing.pop_back();
        accept_comma = true;
      } else {
        // A scalar with no container open is the whole value.
        return std::nullopt;
      }
      // Close every container that ends here, up to the next value.
      while (true) {
        // Example: in "[1,[2]]", the 1 is followed by a comma, then [ opens inside. The 2 is
        // followed by two closers, and the value is done when the stack empties.
        auto d = skip_white_space();
        if (!d) {
          return peek_error(frame == '[' ? "EOF while parsing a list"
                                         : "EOF while parsing an object");
        }
        if (*d == ',' && accept_comma) {
          eat();
          break;
        }
        if ((*d == ']' && frame == '[') || (*d == '}' && frame == '{')) {
          eat();
          if (enclosing.empty()) return std::nullopt;
          frame = enclosing.back();
          enclosing.pop_back();
          accept_comma = true;
          continue;
        }
        if (accept_comma) {
          return peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        }
        break;
      }
      // Inside an object, every further value is preceded by its key and colon, which are read
      // here. The key is only checked, not kept.
      if (frame == '{') {
        auto d = skip_white_space();
        if (!d) return peek_error("EOF while parsing an object");
        if (*d != '"') return peek_error("key must be a string");
        eat();
        if (auto e = read_string_body(nullptr)) return e;
        if (auto e = read_colon()) return e;
      }
      enclosing.push_back(frame);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Counts down from the limit as containers open and is restored as they close.
  int depth_ = kNestingLimit;
};

Outcome read_access(Reader& r, AccessPolicy& out) {
  // Both thresholds are optional, so an absent one leaves out's value as it was.
  return r.read_record(
      "AccessPolicy",
      {
          {"blockBelowGb", false, [&](Reader& r) { return r.read_number(out.block_below_gb); }},
          {"warnBelowGb", false, [&](Reader& r) { return r.read_number(out.warn_below_gb); }},
      });
}

Outcome read_tier(Reader& r, Tier& out) {
  // maxRamGb and model are required. In the array form, values come in the order maxRamGb, model,
  // extraModels, id, label.
  return r.read_record(
      "Tier",
      {
          {"maxRamGb", true, [&](Reader& r) { return r.read_number(out.max_ram_gb); }},
          {"model", true, [&](Reader& r) { return r.read_text(out.model); }},
          {"extraModels", false, [&](Reader& r) { return r.read_text_list(out.extra_models); }},
          {"id", false, [&](Reader& r) { return r.read_text(out.id); }},
          {"label", false, [&](Reader& r) { return r.read_text(out.label); }},
      });
}

Outcome read_app_config(Reader& r, AppConfig& out) {
  // Tiers are appended in document order, one for each list element reached.
  auto tiers = [&](Reader& r) {
    return r.read_list([&](Reader& r) {
      out.ollama_tiers.emplace_back();
      return read_tier(r, out.ollama_tiers.back());
    });
  };
  return r.read_record(
      "AppConfig",
      {
          {"productName", true, [&](Reader& r) { return r.read_text(out.product_name); }},
          {"dataDirName", true, [&](Reader& r) { return r.read_text(out.data_dir_name); }},
          {"ollamaTiers", true, tiers},
          {"extraModels", false, [&](Reader& r) { return r.read_text_list(out.extra_models); }},
          {"access", false, [&](Reader& r) { return read_access(r, out.access); }},
      });
}

}  // namespace

platform::Result<AppConfig> parse_app_config(std::string_view text) {
  Reader reader(text);
  AppConfig config;
  Outcome e = read_app_config(reader, config);
  // end() runs only after a successful read, so trailing text is reported only when the document
  // itself is well formed.
  if (!e) e = reader.end();
  if (e) return platform::make_error(reader.describe(*e));
  return config;
}

AppConfig parse_app_config_or_end(std::string_view text, std::string_view invalid_message) {
  auto parsed = parse_app_config(text);
  // Invalid text goes to shell::fatal_end, with the given message placed before the reader's
  // error.
  if (!parsed) shell::fatal_end(std::string(invalid_message) + ": " + parsed.error());
  return std::move(parsed).value();
}

const AppConfig& load_app_config() {
  // Function-local static: parsed exactly once; other threads wait for it meanwhile.
  static const AppConfig config =
      parse_app_config_or_end(product().app_config_json, product().invalid_config);
  return config;
}

}  // namespace launcher
