// The bounded form of a check's result: what is recorded, sent live and
// answered to a manual check.
//
// A checker copies what a target says into its details (a certificate's
// names, a device's model, DNS answers), and a target may say megabytes.
// Clients read at most kMaxLiveMessageBytes (messages.h) per live message and drop the
// stream on a longer one, so the result is bounded once, before it is
// recorded, and every heartbeat message fits by construction:
//  - each text is cut to kMaxDetailsTextChars code points, the diagnostic to
//    kMaxStoredTextChars, the last three of them "..." when cut;
//  - a list keeps its first items, at most kMaxDetailsListItems in all, the
//    last one the text "... N more" when N items were left out;
//  - an object keeps at most kMaxDetailsObjectKeys members, one of them "..."
//    holding the number left out when some were; keys longer than
//    kMaxDetailsKeyBytes or not UTF-8 are left out;
//  - lists and objects nested deeper than kMaxDetailsDepth levels (the
//    details object being the first) are left out;
//  - the details encode to at most kMaxDetailsBytes: members are taken while
//    they fit, texts and numbers of an object before its lists and objects,
//    and a NaN or infinite number becomes null.
// Budget of a heartbeat message: details at most 16,384 bytes; msg at most
// 512 code points of at most 6 bytes each once escaped (\u003c, \u0001) and
// its quotes, 3,074 bytes; the other fields and keys under 200 bytes. Under
// 19,700 bytes in all, well inside the 32,768 that clients read.
//
// Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/pkg/runtime/json.h"
#include "server/internal/checkers/checker.h"

namespace ostrel::monitors {

inline constexpr size_t kMaxDetailsBytes = 16384;
inline constexpr size_t kMaxDetailsDepth = 4;
inline constexpr size_t kMaxDetailsListItems = 25;
inline constexpr size_t kMaxDetailsObjectKeys = 64;
inline constexpr size_t kMaxDetailsKeyBytes = 64;
inline constexpr size_t kMaxDetailsTextChars = 512;

// Stored texts (heartbeat diag, incident event detail) and the diagnostic of
// every recorded check are cut to this many characters: the first 509 and
// "...".
inline constexpr size_t kMaxStoredTextChars = 512;

// The key that counts the members an object lost.
inline constexpr char kOmittedKey[] = "...";

// text as valid UTF-8 (each invalid byte U+FFFD) of at most max_points code
// points: a longer one keeps its first max_points - 3 and "...". Only the
// start of a long text is read.
std::string CutText(std::string_view text, size_t max_points);

// The bounded form of a check's details; null for anything but an object.
json::Value BoundDetails(const json::Value& details);

// result with its details bounded and its diagnostic cut to
// kMaxStoredTextChars.
checkers::Result BoundResult(checkers::Result result);

}  // namespace ostrel::monitors
