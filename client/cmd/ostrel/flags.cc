/*
 * Turns command-line arguments into typed values and writes them through pointers registered
 * beforehand. The registering calls record a name, a kind and an untyped target, and must come
 * before Parse, which splits each argument, looks up the name and passes the text to Set for
 * conversion. Durations go through ParseDuration, which sums number-and-unit pairs in unsigned
 * nanoseconds and applies the sign last. ParseDuration returns its errors, while Set and Parse
 * leave a message in error_.
 */
#include "client/cmd/ostrel/flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "core/pkg/runtime/text.h"

namespace ostrel::client {

namespace {

Error BadDuration(std::string_view text, std::string_view why = "invalid duration") {
  return Error::New(fmt::format("time: {} {}", why, Quote(text)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Units in nanoseconds.
int64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Two code points look alike here: the micro sign U+00B5 and the Greek letter mu U+03BC. Both
  // are accepted.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return 60LL * 1000000000;
  if (unit == "h") return 3600LL * 1000000000;
  // Zero marks an unknown unit; the caller must test for it before dividing by the result.
  return 0;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit. The sign is already stripped, so "-0" passes
  // too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return BadDuration(text);

  // The magnitude may reach 2^63 for a negative result.
  const uint64_t limit = negative ? (uint64_t{1} << 63) : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    // Only the first pass can fail here, as with "s" or "--5s": the unit scan below stops only at
    // a digit, a point or the end.
    if (!IsDigit(s[0]) && s[0] != '.') return BadDuration(text);
    uint64_t whole = 0;
    bool digits = false;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Tests whole * 10 + digit against the limit without computing it, as that could overflow.
      // For a positive result, 922337203685477580 may still be followed by 7 but not by 8.
      if (whole > (limit - (s[i] - '0')) / 10) return BadDuration(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      digits = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        digits = true;
        // Eighteen fractional digits are kept. Later ones are still stepped over, so that the unit
        // is found after them.
        if (scale > std::numeric_limits<uint64_t>::max() / 100) continue;  // beyond precision
        frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
    }
    // Digits on one side of the point are enough: ".5m" and "5.s" pass, ".s" does not.
    if (!digits) return BadDuration(text);
    s.remove_prefix(i);
    // The unit is everything up to the next digit or point, so a trailing space or an inner sign
    // becomes part of it and is reported as unknown.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    if (u == 0) return BadDuration(text, "missing unit in duration");
    const int64_t unit = UnitNanos(s.substr(0, u));
    if (unit == 0)
      return Error::New(fmt::format("time: unknown unit {} in duration {}", Quote(s.substr(0, u)), Quote(text)));
    s.remove_prefix(u);

    const uint64_t unit_u = static_cast<uint64_t>(unit);
    if (whole > limit / unit_u) return BadDuration(text);
    uint64_t v = whole * unit_u;
    // For "1.5s" this adds 5 * 1000000000 / 10 = 500000000. The product can exceed 64 bits, hence
    // the floating type; anything below a nanosecond is cut off.
    v += static_cast<uint64_t>(static_cast<long double>(frac) * unit_u / scale);
    // The fraction can push v over the limit even when whole fitted. Testing v first keeps limit -
    // v from wrapping.
    if (v > limit || total > limit - v) return BadDuration(text);
    total += v;
  }
  // 2^63 has no positive int64_t counterpart to negate, so that total maps straight to the
  // minimum.
  if (negative)
    return std::chrono::nanoseconds(total == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                                                 : -static_cast<int64_t>(total));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// The default shown by Usage is captured at registration, so later changes to the target do not
// alter it. False, an empty string and a zero duration give no default text.
void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kBool, target, std::move(usage), *target ? "true" : ""});
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  flags_.push_back({std::move(name), Kind::kString, target, std::move(usage), target->empty() ? "" : Quote(*target)});
}

void FlagSet::Duration(std::string name, std::chrono::nanoseconds* target, std::string usage) {
  flags_.push_back(
      {std::move(name), Kind::kDuration, target, std::move(usage), target->count() ? FormatDuration(*target) : ""});
}

// Names are not checked for duplicates; the first one registered is found. The pointer holds only
// until the next registration, which may move the vector's elements.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// Casts the target back according to its kind, which the registering methods keep matched. On
// failure the target keeps its earlier value.
bool FlagSet::Set(Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kBool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
      bool* b = static_cast<bool*>(f.target);
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        *b = true;
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        *b = false;
      } else {
        error_ = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), f.name);
        return false;
      }
      return true;
    }
    case Kind::kString: *static_cast<std::string*>(f.target) = std::string(value); return true;
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) {
        // The detail from ParseDuration is dropped; the user sees only "parse error".
        error_ = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), f.name);
        return false;
      }
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return true;
    }
  }
  return false;
}

// Targets are written as the flags are read, so those before an error or a help request stay
// changed. The remaining arguments are stored only on success.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = fmt::format("bad flag syntax: {}", arg);
      return Outcome::kError;
    }
    std::string_view value;
    bool has_value = false;
    // Splitting at the first "=" lets a value contain more of them: "-text=a=b" gives "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (!f) {
      // Help is recognised only after the lookup fails, so a program may register "h" or "help"
      // for itself.
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = fmt::format("flag provided but not defined: -{}", name);
      return Outcome::kError;
    }
    if (f->kind == Kind::kBool) {
      if (!Set(*f, has_value ? value : "true")) return Outcome::kError;
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = fmt::format("flag needs an argument: -{}", name);
        return Outcome::kError;
      }
      // The next argument is taken as it stands, even if it starts with a dash or is "--".
      value = args[++i];
    }
    if (!Set(*f, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  // Sorting pointers leaves the registration order untouched and allows the method to be const.
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::kString) out += " string";
    if (f->kind == Kind::kDuration) out += " duration";
    out += "\n    \t" + f->usage;
    if (!f->default_text.empty()) out += " (default " + f->default_text + ")";
    out += "\n";
  }
  return out;
}

}  // namespace ostrel::client
