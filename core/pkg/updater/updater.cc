/*
 * Asks an update server for its release manifest, chooses a package from it, and downloads
 * packages with a checksum test. CheckUpdate and DownloadPackage do not call each other: the
 * download_url and the package's sha256 in an UpdateResult are what DownloadPackage takes as its
 * arguments. A download streams into dest_path plus ".part", is hashed on the way, and gets its
 * final name by a rename only after the digest matches. A failure before that rename therefore
 * leaves whatever was at dest_path untouched, and PartFile removes the partial file.
 */
#include "core/pkg/updater/updater.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/pkg/runtime/json_record.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/url.h"
#include "core/pkg/version/version.h"

#ifndef OSTREL_UPDATE_BASE_URL
#error "OSTREL_UPDATE_BASE_URL must be set by the build"
#endif

namespace ostrel::updater {

namespace {

// Holds only for the client that CheckUpdate builds itself; one passed in the options keeps its
// own limit.
constexpr auto kCheckTimeout = std::chrono::seconds(10);
// A manifest is a few kilobytes; anything far larger is not one.
constexpr int64_t kMaxManifestBytes = 1 << 20;

// The error number is a parameter because formatting and allocating in here could change errno
// before it is read.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message()));
}

// "linux" and "amd64" from the version's "linux/amd64".
std::pair<std::string, std::string> BuiltFor() {
  std::string platform = version::Get().platform;
  size_t slash = platform.find('/');
  // A platform without a slash, such as "linux", gives that name and an empty architecture.
  if (slash == std::string::npos) return {platform, ""};
  return {platform.substr(0, slash), platform.substr(slash + 1)};
}

// Creates every missing directory of path with mode 0755.
Error MakeDirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, so there is nothing to create.
  if (dir.empty()) return {};
  std::filesystem::path partial;
  // Grows the path one part at a time: "a/b/c" tries "a", then "a/b", then "a/b/c". Directories
  // already made stay if a later one fails.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0) continue;
    // Saved at once, since the stat below may overwrite errno.
    int err = errno;
    struct stat st;
    // stat follows links, so a link to a directory is accepted as a directory. Where the name
    // exists but is something else, the plain "exists" error would mislead, so ENOTDIR is reported
    // instead.
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return SysError("mkdir", partial.string(), err == EEXIST ? ENOTDIR : err);
  }
  return {};
}

// Removes a regular file left at path by an earlier run. Anything else
// there (a symbolic link, a directory) is refused rather than removed: it was
// not made by a download, and what it points at is not ours to touch.
Error RemoveStaleFile(const std::string& path) {
  struct stat st;
  // lstat looks at the name itself; stat would describe a link's target and hide the link from the
  // next test. No file at all is the ordinary case and counts as success.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Error() : SysError("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return Error::New(fmt::format("{} is a symbolic link; remove it to download", path));
  if (!S_ISREG(st.st_mode)) return Error::New(fmt::format("{} is not a regular file; remove it to download", path));
  // unlink drops only this name: a hard link's other names keep their bytes.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("unlink", path, errno);
  return {};
}

// A new file at path, never one that exists and never through a link: a
// link planted at the name (also between the check above and here) makes
// this fail instead of writing where it points.
Result<int> CreateNewFile(const std::string& path) {
  // O_CREAT with O_EXCL makes the existence test and the creation one step, so no other process
  // can slip a file in between. O_CLOEXEC keeps the descriptor out of programs started meanwhile,
  // and the umask narrows the 0666.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", path, errno);
  return fd;
}

// The ".part" file of one download: closed and removed on every way out
// unless Keep() was called after the final rename.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    // Without the created_ test, a link or directory that Create() had refused would be unlinked
    // here after all.
    if (created_ && !kept_) ::unlink(path_.c_str());
  }

  Error Create() {
    // Must come first, because CreateNewFile fails on any name that exists, including a part file
    // left by an interrupted run.
    if (Error err = RemoveStaleFile(path_)) return err;
    auto fd = CreateNewFile(path_);
    if (!fd.ok()) return fd.error();
    fd_ = *fd;
    created_ = true;
    return {};
  }

  // write may take fewer bytes than offered, so the loop drops what was taken and offers the rest:
  // of 10 bytes with 4 taken, 6 remain. A call interrupted by a signal is simply repeated.
  Error Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write", path_, errno);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Needs a successful Create() before it; otherwise the descriptor is -1 and close fails.
  Error Close() {
    int fd = fd_;
    // Cleared before the close, so the destructor does not close the same number again even if
    // this close fails; by then it could belong to another open file.
    fd_ = -1;
    // Some file systems report a failed write only here, so the result counts as part of writing
    // the file.
    if (::close(fd) != 0) return SysError("close", path_, errno);
    return {};
  }

  // For use after the rename, when the ".part" name is no longer ours: the destructor would
  // otherwise unlink whatever another run had put there since.
  void Keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
};

// A running SHA-256 that takes the data in pieces, so a package need not be held in memory. It
// owns its OpenSSL context, and copying is deleted because two owners would free it twice.
class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data) { EVP_DigestUpdate(md_, data.data(), data.size()); }
  // Finalizes the context, so call it once and after the last Update().
  std::string HexDigest() {
    // Sized for the largest digest OpenSSL has; SHA-256 fills 32 bytes, which become 64 hex
    // digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_, out, &len);
    return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  EVP_MD_CTX* md_;
};

// One client for every download: no limit of its own, the context bounds it.
std::shared_ptr<HttpClient> DownloadClient() {
  // Built on the first call and kept for the life of the process, so later downloads share it.
  static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(HttpClientOptions{});
  return client;
}

}  // namespace

std::string DefaultBaseUrl() { return OSTREL_UPDATE_BASE_URL; }

// --- records ------------------------------------------------------------------

constexpr json::Record kPackageInfo{
    "PackageInfo",
    json::Key("filename", &PackageInfo::filename),
    json::Key("url", &PackageInfo::url),
    json::Key("sha256", &PackageInfo::sha256),
    json::KeyOmitEmpty("size", &PackageInfo::size),
    json::Key("platform", &PackageInfo::platform),
    json::Key("arch", &PackageInfo::arch),
    json::Key("component", &PackageInfo::component),
    json::Key("format", &PackageInfo::format),
};

void ToJson(json::Writer& w, const PackageInfo& v) { kPackageInfo.Write(w, v); }
Error FromJson(const json::Value& j, PackageInfo& v) { return kPackageInfo.Read(j, v); }

constexpr json::Record kReleaseManifest{
    "ReleaseManifest",
    json::Key("version", &ReleaseManifest::version),
    json::Key("major", &ReleaseManifest::major),
    json::Key("minor", &ReleaseManifest::minor),
    json::Key("build", &ReleaseManifest::build),
    json::Key("release_date", &ReleaseManifest::release_date),
    json::Key("release_notes", &ReleaseManifest::release_notes),
    json::Key("website_url", &ReleaseManifest::website_url),
    json::Key("downloads_url", &ReleaseManifest::downloads_url),
    json::Key("packages", &ReleaseManifest::packages),
};

void ToJson(json::Writer& w, const ReleaseManifest& v) { kReleaseManifest.Write(w, v); }
Error FromJson(const json::Value& j, ReleaseManifest& v) { return kReleaseManifest.Read(j, v); }

constexpr json::Record kUpdateResult{
    "UpdateResult",
    json::Key("has_update", &UpdateResult::has_update),
    json::Key("current_version", &UpdateResult::current_version),
    json::Key("latest_version", &UpdateResult::latest_version),
    json::Key("release_date", &UpdateResult::release_date),
    json::Key("release_notes", &UpdateResult::release_notes),
    json::Key("downloads_page_url", &UpdateResult::downloads_page_url),
    json::KeyOmitEmpty("package", &UpdateResult::package),
    json::KeyOmitEmpty("download_url", &UpdateResult::download_url),
};

void ToJson(json::Writer& w, const UpdateResult& v) { kUpdateResult.Write(w, v); }

// --- package choice and addresses ----------------------------------------------

std::optional<PackageInfo> FindBestPackage(const std::map<std::string, PackageInfo>& packages,
                                           std::string_view component, std::string_view platform,
                                           std::string_view arch) {
  // std::map iterates in key order, so among packages that qualify equally the smallest key wins
  // and the same manifest gives the same choice.
  for (const auto& [name, p] : packages) {
    if (!EqualFold(p.component, component) || !EqualFold(p.platform, platform)) continue;
    if (!EqualFold(p.arch, arch) && p.arch != "universal") continue;
    const bool preferred = component == "client" &&
                           ((platform == "windows" && p.format == "exe") || (platform == "linux" && p.format == "deb"));
    if (preferred) return p;
  }
  for (const auto& [name, p] : packages)
    if (EqualFold(p.component, component) && EqualFold(p.platform, platform)) return p;
  return std::nullopt;
}

std::string ResolveDownloadUrl(std::string_view base_url, std::string_view package_url) {
  // Keeps a package without an address from resolving to the base address itself.
  if (package_url.empty()) return "";
  // A full address is used as it stands, so packages may live on another host than the manifest.
  if (package_url.starts_with("http://") || package_url.starts_with("https://")) return std::string(package_url);
  auto base = sdk::ParseUrl(base_url);
  auto ref = sdk::ParseUrl(package_url);
  if (base.ok() && ref.ok()) return sdk::ResolveReference(*base, *ref).String();
  // Drops one leading slash because the format adds its own: "base" and "/a.deb" give
  // "base/a.deb".
  if (package_url.starts_with("/")) package_url.remove_prefix(1);
  return fmt::format("{}/{}", base_url, package_url);
}

// --- check ----------------------------------------------------------------------

Result<UpdateResult> CheckUpdate(const Context& ctx, CheckOptions options) {
  // Kept apart from the options because the User-Agent names what this program was built for, even
  // when the caller asks about another platform.
  const auto [built_os, built_arch] = BuiltFor();
  // options is a copy, so the defaults filled in from here on do not reach the caller's object.
  if (options.current_version.empty()) options.current_version = version::Short();
  if (options.base_url.empty()) {
    const char* env = std::getenv("OSTREL_UPDATE_URL");
    // The base address comes from the options, then the environment, then the build; a variable
    // set to empty text counts as unset.
    options.base_url = env && *env ? env : DefaultBaseUrl();
  }
  if (options.manifest_path.empty()) options.manifest_path = kManifestPath;
  if (!options.http) {
    HttpClientOptions http;
    http.timeout = kCheckTimeout;
    options.http = std::make_shared<HttpClient>(std::move(http));
  }
  if (options.component.empty()) options.component = "client";
  if (options.platform.empty()) options.platform = built_os;
  if (options.arch.empty()) options.arch = built_arch;

  // Trailing slashes go and the manifest path gets a leading one if it lacks it, so "base//" and
  // "m.json" join as "base/m.json". The trimmed base also serves for the package address and the
  // downloads page.
  std::string base = options.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!options.manifest_path.starts_with("/")) options.manifest_path.insert(0, "/");
  const std::string manifest_url = base + options.manifest_path;

  // Parsed only to reject a malformed address early; the request uses the text.
  auto parsed = sdk::ParseUrl(manifest_url);
  if (!parsed.ok()) return Error::Wrap("creating update request", parsed.error());
  HttpRequest req;
  req.url = manifest_url;
  req.headers.Add("User-Agent",
                  fmt::format("Ostrel-Updater/{} ({}; {})", options.current_version, built_os, built_arch));
  req.headers.Add("Accept", "application/json");
  req.follow_redirects = true;
  req.max_body_bytes = kMaxManifestBytes;

  if (Error err = ValidateHttpRequest(req)) return Error::Wrap("creating update request", err);

  HttpResult res = options.http->Do(ctx, req);
  // A failure while reading the body is let through for now, so that an error page that breaks off
  // is reported by its status and not as a read error. With status 200 the same failure is
  // returned further down, before any decoding.
  if (!res.ok() && !res.error.Is(ErrHttpBodyRead()))
    return Error::Wrap(fmt::format("fetching update manifest from {}", manifest_url), res.error);
  if (res.response.status != 200)
    return Error::New(fmt::format("unexpected status from update server {}: {} {}", manifest_url, res.response.status,
                                  res.response.status_text));
  if (!res.ok()) return Error::Wrap("parsing update manifest", res.error);

  ReleaseManifest manifest;
  if (Error err = json::Decode(res.response.body, manifest)) return Error::Wrap("parsing update manifest", err);

  UpdateResult out;
  // The fields below are filled in whether or not the release is newer, so has_update alone tells
  // if there is an update; a package being present does not.
  out.has_update = version::Compare(options.current_version, manifest.version) < 0;
  out.current_version = options.current_version;
  out.latest_version = manifest.version;
  out.release_date = manifest.release_date;
  out.release_notes = manifest.release_notes;
  out.package = FindBestPackage(manifest.packages, options.component, options.platform, options.arch);
  // With no fitting package both package and download_url stay empty, and the downloads page is
  // what is left to offer.
  if (out.package) out.download_url = ResolveDownloadUrl(base, out.package->url);
  out.downloads_page_url = manifest.downloads_url.empty() ? base + "/downloads.html" : manifest.downloads_url;
  return out;
}

// --- download -------------------------------------------------------------------

Error DownloadPackage(const Context& ctx, std::string_view url, std::string_view expected_sha256,
                      const std::string& dest_path, const ProgressFunc& progress) {
  if (url.empty()) return Error::New("download URL is empty");
  auto parsed = sdk::ParseUrl(url);
  if (!parsed.ok()) return Error::Wrap("creating download request", parsed.error());

  // Sits beside the destination so that the final rename stays within one file system. Its
  // destructor covers each return below, which is why the error paths do no cleanup of their own.
  PartFile part(dest_path + ".part");
  Sha256 digest;
  int64_t written = 0;
  // Stays -1 until the headers arrive; progress then receives the response's content length as its
  // second argument.
  int64_t total = -1;
  Error own;  // a failure of ours that stopped the transfer

  HttpRequest req;
  req.url = std::string(url);
  req.follow_redirects = true;
  // The file is made only for a 200 answer, so a refused download leaves nothing.
  req.on_headers = [&](const HttpResponse& head) -> Error {
    if (head.status != 200) {
      own = Error::New(fmt::format("unexpected status code: {} {}", head.status, head.status_text));
      return own;
    }
    total = head.content_length;
    if (Error err = MakeDirs(std::filesystem::path(dest_path).parent_path())) {
      own = Error::Wrap("creating target directory", err);
      return own;
    }
    if (Error err = part.Create()) {
      own = Error::Wrap("creating temporary file", err);
      return own;
    }
    return {};
  };
  req.on_body = [&](std::string_view chunk) -> Error {
    // An empty chunk would call progress without any advance.
    if (chunk.empty()) return {};
    if (Error err = part.Write(chunk)) {
      own = Error::Wrap("writing download buffer", err);
      return own;
    }
    // Hashed only after the write succeeded, so digest and count cover the same bytes as the file.
    digest.Update(chunk);
    written += static_cast<int64_t>(chunk.size());
    if (progress) progress(written, total);
    return {};
  };

  if (Error err = ValidateHttpRequest(req)) return Error::Wrap("creating download request", err);

  HttpResult res = DownloadClient()->Do(ctx, req);
  // Checked before the client's result, so the caller gets the precise cause, such as a full disk
  // or a status of 404, and not the client's account of a stopped transfer.
  if (own) return own;
  if (!res.ok()) {
    // Tells a transfer that broke off in the body from a request that failed earlier.
    if (res.error.Is(ErrHttpBodyRead())) return Error::Wrap("reading download stream", res.error);
    return Error::Wrap("downloading update package", res.error);
  }
  // Closed before the rename, so a write error that surfaces late still fails the download while
  // the file has its temporary name.
  if (Error err = part.Close()) return Error::Wrap("closing target file", err);

  const std::string got = digest.HexDigest();
  const std::string_view want = TrimSpace(expected_sha256);
  // A missing checksum is an error, not a reason to skip the test. Surrounding space and letter
  // case do not matter: " AB12 " would match "ab12".
  if (want.empty() || !EqualFold(want, got))
    return Error::New(fmt::format("checksum mismatch: expected {}, got {}", expected_sha256, got));

  // rename replaces an existing file in one step, so others see the old package or the complete
  // new one.
  if (::rename(part.path().c_str(), dest_path.c_str()) != 0)
    return Error::Wrap("finalizing downloaded file", SysError("rename", part.path(), errno));
  part.Keep();
  return {};
}

}  // namespace ostrel::updater
