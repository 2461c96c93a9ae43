#include "main/text_forms.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/env.h"

namespace launcher {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Exactly the code points with the Unicode White_Space property.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Escapes only the quote, the backslash and bytes below 0x20. Every other byte, including 0x7F and
// each byte of a multi-byte UTF-8 character, is copied as is.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

// Traces: 1234.5 gives "1.2345e+03", so digits "12345", kk 4 and k -1, giving "1234.5". 100 gives
// "1e+02", kk 3 and k 2, giving "100.0". 0.001 gives kk -2, giving "0.001". 1.5e-7 gives kk -6,
// giving "1.5e-7". 1e17 gives kk 18, giving "1e17". Zero gives "0e+00", giving "0.0".
std::string shortest_double(double value) {
  // The shortest round-trip digits come from to_chars; the layout (plain decimal for
  // exponents -5..16, else "1.5e-7") is ours.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is stripped first.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  // Branches, in order: an integer with trailing zeros plus ".0", a point inside the digits,
  // leading zeros after "0.", then exponent form once kk is above 16 or at most -5.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  auto escape_code = [&](uint32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
    out += buf;
  };
  for (std::size_t i = 0; i < text.size();) {
    const platform::Utf8Char ch = platform::utf8_char_at(text, i);
    const std::size_t len = ch.length;
    if (!ch.valid) {
      // Bytes that are no character pass unchanged.
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    const uint32_t cp = ch.code_point;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        // C1 code points arrive here already decoded from their two-byte UTF-8 form, so the check
        // compares code points, not bytes.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          escape_code(cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// Fixed notation with one decimal: 7.84 gives "7.8" and 15.96 gives "16.0". The largest finite
// double has 309 integer digits, so 512 bytes hold any value.
std::string one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars, not printf: the figure must not follow the process locale.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

// Strips leading characters, then trailing ones, while they are white space. A byte run that is no
// character stops the strip on that side.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const platform::Utf8Char first = platform::utf8_char_at(text, 0);
    if (!first.valid || !is_white_space(first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // The last character starts at most three continuation bytes before the end; anything else
    // there is no character, and so no white space.
    std::size_t start = text.size() - 1;
    // Walks back over at most three continuation bytes, the longest tail a UTF-8 character can
    // have.
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const platform::Utf8Char last = platform::utf8_char_at(text, start);
    // The decoded character must end exactly at the end of the text. For a text ending in U+3000
    // (bytes E3 80 80), start moves back to E3, the character decodes with length 3, and it is
    // removed.
    if (!last.valid || start + last.length != text.size() || !is_white_space(last.code_point)) {
      break;
    }
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace launcher
