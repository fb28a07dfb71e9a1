/*
 * Builds the version details from the build settings, and parses and orders version strings. Get
 * and Short both take the text from FullVersion, so they agree on it. Compare relies on
 * ParseVersion for both sides and falls back to comparing text when either one does not parse.
 */
#include "core/pkg/version/version.h"

#include <fmt/format.h>

#include <vector>

#include "core/pkg/runtime/text.h"

namespace ostrel::version {
namespace {

#if defined(_WIN32)
constexpr char kOs[] = "windows";
#elif defined(__APPLE__)
constexpr char kOs[] = "darwin";
#elif defined(__linux__)
constexpr char kOs[] = "linux";
#else
constexpr char kOs[] = "unknown";
#endif

#if defined(__x86_64__) || defined(_M_X64)
constexpr char kArch[] = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr char kArch[] = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
constexpr char kArch[] = "386";
#else
constexpr char kArch[] = "unknown";
#endif

// An explicit version wins over the three numbers and is not checked against them.
std::string FullVersion(const Settings& s) {
  if (!s.version.empty()) return s.version;
  return s.major + "." + s.minor + "." + s.build;
}

// The parts are views into s, which must outlive them. There is always at least one, even for
// empty input, so callers may read parts[0] unchecked; "1..3" yields "1", "" and "3".
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string_view DropV(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

}  // namespace

std::string Info::String() const {
  std::string out = fmt::format("Ostrel v{}", version);
  if (!git_commit.empty() && git_commit != "HEAD") out += fmt::format(" (commit {})", git_commit);
  if (!build_date.empty()) out += fmt::format(" built at {}", build_date);
  out += fmt::format(" [{}]", platform);
  return out;
}

Info MakeInfo(const Settings& s) {
  return Info{.major = s.major,
              .minor = s.minor,
              .build = s.build,
              .version = FullVersion(s),
              .git_commit = s.git_commit,
              .build_date = s.build_date,
              .runtime_version = "gcc " __VERSION__,
              .compiler = "gcc",
              .platform = fmt::format("{}/{}", kOs, kArch)};
}

Info Get() {
  // Built on the first call; the language guarantees a single initialisation even when threads
  // race for it.
  static const Info info = MakeInfo(BuildSettings());
  return info;
}

std::string Short() { return FullVersion(BuildSettings()); }

Result<Numbers> ParseVersion(std::string_view text) {
  const std::vector<std::string_view> parts = SplitDots(DropV(TrimSpace(text)));
  if (parts[0].empty()) return Error::New("empty version string");
  Numbers n;
  auto major = ParseInt64(parts[0]);
  if (!major.ok()) return Error::Wrap("invalid major version", major.error());
  n.major = *major;
  if (parts.size() > 1) {
    auto minor = ParseInt64(parts[1]);
    if (!minor.ok()) return Error::Wrap("invalid minor version", minor.error());
    n.minor = *minor;
  }
  if (parts.size() > 2) {
    std::string_view build = parts[2];
    // Only the third part loses its suffix: "3-beta" becomes "3", while "1.2-rc.3" already failed
    // on "2-rc". Further parts are ignored, so the dot in "1.2.3+build.7" does no harm.
    build = build.substr(0, build.find_first_of("-+"));
    auto number = ParseInt64(build);
    if (!number.ok()) return Error::Wrap("invalid build number", number.error());
    n.build = *number;
  }
  return n;
}

// Suffixes do not count when both sides parse, so "1.2.3-beta" equals "1.2.3". In the fallback
// "1.x" ranks above "1.2", as 'x' sorts after '2'.
int Compare(std::string_view a, std::string_view b) {
  auto pa = ParseVersion(a);
  auto pb = ParseVersion(b);
  if (!pa.ok() || !pb.ok()) {
    const int c = DropV(a).compare(DropV(b));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  // The first differing number decides: 1.2.3 is below 1.10.0 because 2 < 10.
  for (auto [x, y] : {std::pair{pa->major, pb->major}, {pa->minor, pb->minor}, {pa->build, pb->build}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace ostrel::version
