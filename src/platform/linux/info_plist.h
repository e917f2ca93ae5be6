#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// The string value of `key` in a property list in XML form (the first <key> element with that
// text, followed by a <string> element), with XML entities decoded. Absent when there is no
// such key, the value is not a string, or the text is not an XML property list (a binary one
// included: Linux bundles are written by hand or by tools that emit XML).
std::optional<std::string> plistStringValue(std::string_view plist, std::string_view key);

// The same for the Info.plist of a bundle: bundle/Contents/Info.plist. Absent as well when
// that is not a regular file of at most 1 MiB.
std::optional<std::string> bundleInfoString(const std::filesystem::path& bundle,
                                            std::string_view key);

}  // namespace halvane
