// Update check and package download for the desktop client.
//
// CheckUpdate reads the release manifest of the update site and tells
// whether a newer release exists, choosing the package for this client.
// DownloadPackage streams a package to disk through "<dest>.part" and puts it
// in place only once its SHA-256 digest matches. Nothing downloaded is ever
// run or opened. Stateless; calls may run on any thread at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"
#include "core/pkg/runtime/http_client.h"
#include "core/pkg/runtime/json.h"

namespace ostrel::updater {

// The vendor's update site, used when neither the options nor
// OSTREL_UPDATE_URL name one (set at build time).
std::string DefaultBaseUrl();

inline constexpr char kManifestPath[] = "/downloads/version.json";

struct PackageInfo {
  std::string filename;
  std::string url;  // absolute, or relative to the base address
  std::string sha256;
  int64_t size = 0;  // informational; omitted when 0
  std::string platform;
  std::string arch;
  std::string component;
  std::string format;  // "exe", "deb", ...
};

struct ReleaseManifest {
  std::string version;
  int64_t major = 0, minor = 0, build = 0;
  std::string release_date;
  std::string release_notes;
  std::string website_url;
  std::string downloads_url;
  std::map<std::string, PackageInfo> packages;
};

struct UpdateResult {
  bool has_update = false;
  std::string current_version;
  std::string latest_version;
  std::string release_date;
  std::string release_notes;
  std::string downloads_page_url;
  std::optional<PackageInfo> package;
  std::string download_url;
};

// Every empty field takes its default (see CheckUpdate).
struct CheckOptions {
  std::string current_version;       // version::Short()
  std::string base_url;              // $OSTREL_UPDATE_URL, else DefaultBaseUrl()
  std::string manifest_path;         // kManifestPath
  std::shared_ptr<HttpClient> http;  // a new one, 10 s per request
  std::string component;             // "client"
  std::string platform;              // the OS this program was built for ("linux")
  std::string arch;                  // its architecture ("amd64")
};

// Called after each chunk written: bytes so far, declared total or -1.
using ProgressFunc = std::function<void(int64_t done, int64_t total)>;

Result<UpdateResult> CheckUpdate(const Context& ctx, CheckOptions options);

// Downloads url to dest_path, verified against expected_sha256 (hex, case and
// surrounding blanks ignored; empty never matches). "<dest_path>.part" is
// always created new: a regular file left there is replaced, anything else
// (a symbolic link above all) fails the download untouched. On any failure
// neither the ".part" file nor a partial destination remains, and an
// existing destination is left untouched.
Error DownloadPackage(const Context& ctx, std::string_view url, std::string_view expected_sha256,
                      const std::string& dest_path, const ProgressFunc& progress);

// The package for component/platform/arch: first a preferred installer
// ("exe" on windows, "deb" on linux) of a matching or "universal" arch, then
// any package of the component and platform.
std::optional<PackageInfo> FindBestPackage(const std::map<std::string, PackageInfo>& packages,
                                           std::string_view component, std::string_view platform,
                                           std::string_view arch);

// The package address resolved against base_url ("" for an empty address).
std::string ResolveDownloadUrl(std::string_view base_url, std::string_view package_url);

void ToJson(json::Writer& w, const PackageInfo& v);
void ToJson(json::Writer& w, const ReleaseManifest& v);
void ToJson(json::Writer& w, const UpdateResult& v);
Error FromJson(const json::Value& j, PackageInfo& v);
Error FromJson(const json::Value& j, ReleaseManifest& v);

}  // namespace ostrel::updater
