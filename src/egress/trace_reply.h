#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "egress/egress_status.h"

namespace halvane {

// The status one finished HTTP exchange with the trace endpoint gives. `httpStatus` is
// the reply's status code, or zero or less when the reply carried none. A 2xx reply whose
// body is UTF-8 is read as trace lines and judged against `blockedCountries` (compared
// without regard to ASCII case); anything else is failed("HTTP <status>"), with -1 for a
// missing status.
EgressStatus statusForTraceReply(long httpStatus, std::string_view body,
                                 const std::vector<std::string>& blockedCountries);

// The key/value entries of a trace body: one "key=value" per line, lines split at line
// feeds (a carriage return before the feed is trimmed off the value like any white space),
// empty lines dropped, leading "=" skipped, the value being the rest of the line after the
// first "=" that follows the key, trimmed of white space. Lines with an empty key or value
// are ignored; a later key replaces an earlier one. `text` must be valid UTF-8.
std::map<std::string, std::string> parseTraceLines(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes);

}  // namespace halvane
