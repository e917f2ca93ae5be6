#include "egress/trace_reply.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>

namespace halvane {
namespace {

// Decodes the code point that starts at `pos` of valid UTF-8 and reports its length.
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (char32_t(lead & 0x1F) << 6) | (byte(1) & 0x3F);
  }
  if (lead < 0xF0) {
    length = 3;
    return (char32_t(lead & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  }
  length = 4;
  return (char32_t(lead & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
         (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

// Unicode White_Space: what the value trimming removes, line breaks included.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the UTF-8 sequence that ends just before `end`.
std::size_t lengthOfLastAt(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return end - start;
}

std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!isWhiteSpace(decodeAt(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t length = lengthOfLastAt(text, end);
    std::size_t ignored = 0;
    if (!isWhiteSpace(decodeAt(text, end - length, ignored))) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

// Country codes are ASCII; other characters are left as they are.
std::string upperCased(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; });
  return out;
}

std::string valueOr(const std::map<std::string, std::string>& entries, const std::string& key,
                    std::string fallback) {
  auto found = entries.find(key);
  return found == entries.end() ? fallback : found->second;
}

}  // namespace

bool isValidUTF8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  auto continuation = [&](std::size_t k) { return k < n && (at(k) & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char lead = at(i);
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      unsigned char second = at(i + 1);
      if (lead == 0xE0 && second < 0xA0) return false;   // overlong
      if (lead == 0xED && second >= 0xA0) return false;  // surrogate
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      unsigned char second = at(i + 1);
      if (lead == 0xF0 && second < 0x90) return false;   // overlong
      if (lead == 0xF4 && second >= 0x90) return false;  // above U+10FFFF
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

std::map<std::string, std::string> parseTraceLines(std::string_view text) {
  std::map<std::string, std::string> entries;
  std::size_t lineStart = 0;
  while (lineStart <= text.size()) {
    std::size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    lineStart = lineEnd + 1;

    // Leading "=" characters never form a key; the key runs to the next "=" and the value
    // is everything after it, further "=" included.
    std::size_t keyStart = line.find_first_not_of('=');
    if (keyStart == std::string_view::npos) continue;
    std::size_t separator = line.find('=', keyStart);
    if (separator == std::string_view::npos || separator + 1 == line.size()) continue;
    std::string key(line.substr(keyStart, separator - keyStart));
    entries[key] = std::string(trimWhiteSpace(line.substr(separator + 1)));
  }
  return entries;
}

EgressStatus statusForTraceReply(long httpStatus, std::string_view body,
                                 const std::vector<std::string>& blockedCountries) {
  if (httpStatus < 200 || httpStatus > 299 || !isValidUTF8(body)) {
    return EgressStatus::failed("HTTP " + std::to_string(httpStatus > 0 ? httpStatus : -1));
  }
  auto entries = parseTraceLines(body);
  std::string ip = valueOr(entries, "ip", "unknown");
  std::string country = upperCased(valueOr(entries, "loc", "UNKNOWN"));
  std::string colo = valueOr(entries, "colo", "");

  std::set<std::string> blocked;
  for (const auto& code : blockedCountries) blocked.insert(upperCased(code));
  if (blocked.count(country)) return EgressStatus::blocked(ip, country, colo);
  return EgressStatus::allowed(ip, country, colo);
}

}  // namespace halvane
