#include "platform/linux/info_plist.h"

#include <cstdint>

#include "platform/files.h"

namespace halvane {

namespace {

// Info.plist files are a few kilobytes; anything this large is not one. The scan reads the
// Info.plist of whatever bundle a process runs from, and such a folder may belong to anyone:
// a huge file must not fill memory (and a FIFO in its place is never opened for reading).
constexpr std::size_t kMaxPlistBytes = 1 << 20;

void appendCodePoint(std::string& out, std::uint32_t cp) {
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

// Character data with the five named entities and numeric references decoded; an entity we
// do not know is kept as written.
std::string decodeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    std::size_t semi = text.find(';', i);
    if (semi == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view name = text.substr(i + 1, semi - i - 1);
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      std::uint32_t cp = 0;
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        if (d < 0) valid = false;
        if (!valid) break;
        cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
      }
      if (valid && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        appendCodePoint(out, cp);
      } else {
        out += text.substr(i, semi - i + 1);
      }
    } else {
      out += text.substr(i, semi - i + 1);
    }
    i = semi + 1;
  }
  return out;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::optional<std::string> plistStringValue(std::string_view plist, std::string_view key) {
  constexpr std::string_view kKeyOpen = "<key>";
  constexpr std::string_view kKeyClose = "</key>";
  constexpr std::string_view kStringOpen = "<string>";
  constexpr std::string_view kStringClose = "</string>";
  if (plist.find("<plist") == std::string_view::npos) return std::nullopt;
  std::size_t pos = 0;
  while ((pos = plist.find(kKeyOpen, pos)) != std::string_view::npos) {
    std::size_t start = pos + kKeyOpen.size();
    std::size_t end = plist.find(kKeyClose, start);
    if (end == std::string_view::npos) return std::nullopt;
    pos = end + kKeyClose.size();
    if (decodeText(plist.substr(start, end - start)) != key) continue;
    while (pos < plist.size() && isSpace(plist[pos])) ++pos;
    if (plist.substr(pos, kStringOpen.size()) != kStringOpen) return std::nullopt;
    std::size_t valueStart = pos + kStringOpen.size();
    std::size_t valueEnd = plist.find(kStringClose, valueStart);
    if (valueEnd == std::string_view::npos) return std::nullopt;
    return decodeText(plist.substr(valueStart, valueEnd - valueStart));
  }
  return std::nullopt;
}

std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle,
                                            std::string_view key) {
  std::optional<std::string> text =
      readWholeFile(bundle / "Contents" / "Info.plist", kMaxPlistBytes);
  if (!text) return std::nullopt;
  return plistStringValue(*text, key);
}

}  // namespace halvane
