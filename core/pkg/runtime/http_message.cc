/*
 * Builds status texts from a switch and keeps header fields in one flat vector that lookups scan
 * from front to back. Adding appends without looking for an existing name, so a repeated header
 * stays as separate entries. Get stops at the first match, while Values and Remove deal with all
 * of them. Names keep the spelling they were added with; case is ignored only while comparing,
 * through EqualFold.
 */
#include "core/pkg/runtime/http_message.h"

#include "core/pkg/runtime/text.h"

namespace ostrel {

std::string HttpStatusText(int code) {
  const char* name = nullptr;
  switch (code) {
    case 100: name = "Continue"; break;
    case 101: name = "Switching Protocols"; break;
    case 102: name = "Processing"; break;
    case 103: name = "Early Hints"; break;
    case 200: name = "OK"; break;
    case 201: name = "Created"; break;
    case 202: name = "Accepted"; break;
    case 203: name = "Non-Authoritative Information"; break;
    case 204: name = "No Content"; break;
    case 205: name = "Reset Content"; break;
    case 206: name = "Partial Content"; break;
    case 207: name = "Multi-Status"; break;
    case 208: name = "Already Reported"; break;
    case 226: name = "IM Used"; break;
    case 300: name = "Multiple Choices"; break;
    case 301: name = "Moved Permanently"; break;
    case 302: name = "Found"; break;
    case 303: name = "See Other"; break;
    case 304: name = "Not Modified"; break;
    case 305: name = "Use Proxy"; break;
    case 307: name = "Temporary Redirect"; break;
    case 308: name = "Permanent Redirect"; break;
    case 400: name = "Bad Request"; break;
    case 401: name = "Unauthorized"; break;
    case 402: name = "Payment Required"; break;
    case 403: name = "Forbidden"; break;
    case 404: name = "Not Found"; break;
    case 405: name = "Method Not Allowed"; break;
    case 406: name = "Not Acceptable"; break;
    case 407: name = "Proxy Authentication Required"; break;
    case 408: name = "Request Timeout"; break;
    case 409: name = "Conflict"; break;
    case 410: name = "Gone"; break;
    case 411: name = "Length Required"; break;
    case 412: name = "Precondition Failed"; break;
    case 413: name = "Request Entity Too Large"; break;
    case 414: name = "Request URI Too Long"; break;
    case 415: name = "Unsupported Media Type"; break;
    case 416: name = "Requested Range Not Satisfiable"; break;
    case 417: name = "Expectation Failed"; break;
    case 418: name = "I'm a teapot"; break;
    case 421: name = "Misdirected Request"; break;
    case 422: name = "Unprocessable Entity"; break;
    case 423: name = "Locked"; break;
    case 424: name = "Failed Dependency"; break;
    case 425: name = "Too Early"; break;
    case 426: name = "Upgrade Required"; break;
    case 428: name = "Precondition Required"; break;
    case 429: name = "Too Many Requests"; break;
    case 431: name = "Request Header Fields Too Large"; break;
    case 451: name = "Unavailable For Legal Reasons"; break;
    case 500: name = "Internal Server Error"; break;
    case 501: name = "Not Implemented"; break;
    case 502: name = "Bad Gateway"; break;
    case 503: name = "Service Unavailable"; break;
    case 504: name = "Gateway Timeout"; break;
    case 505: name = "HTTP Version Not Supported"; break;
    case 506: name = "Variant Also Negotiates"; break;
    case 507: name = "Insufficient Storage"; break;
    case 508: name = "Loop Detected"; break;
    case 510: name = "Not Extended"; break;
    case 511: name = "Network Authentication Required"; break;
    // An unlisted code, such as 299 or 306, leaves name null and is not an error.
    default: break;
  }
  // The number goes first whether or not a name was found: 204 gives "204 No Content", 299 gives
  // "299".
  std::string text = std::to_string(code);
  if (name) text.append(" ").append(name);
  return text;
}

// To replace a header, call Remove before Add; the new entry then sits at the end of the order.
// Growth of the vector can invalidate references into All().
void HttpHeaders::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

// Returns a copy, so the result outlives later changes to the fields. A field with an empty value
// gives an optional holding "", not nullopt, and Has relies on that difference.
std::optional<std::string> HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (EqualFold(n, name)) return v;
  return std::nullopt;
}

// Matches are not joined: after adding A: 1, B: 2 and a: 3, asking for "a" gives "1" and "3". No
// match gives an empty vector.
std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_)
    if (EqualFold(n, name)) out.push_back(v);
  return out;
}

// name must not view a string held in fields_: erase_if moves later entries over removed ones
// while it is still comparing. The remaining fields keep their order.
void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

}  // namespace ostrel
