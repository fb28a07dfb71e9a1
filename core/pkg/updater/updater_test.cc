/*
 * Exercises update checks, package choice, address resolution and downloads against a local HTTP
 * server and temporary directories. The network tests first register answers by path on an
 * UpdateSite, pass its address to CheckUpdate or DownloadPackage, and then compare the result, the
 * recorded requests or the files left on disk. The download tests share a fixture that gives each
 * test its own site and directory. Error texts are compared literally or by prefix, so rewording a
 * message in the updater breaks the matching case here.
 */
#include "core/pkg/updater/updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "core/pkg/runtime/testing/temp_dir.h"
#include "core/pkg/runtime/text.h"
#include "core/pkg/sdk/testing/test_server.h"

namespace ostrel::updater {
namespace {

namespace fs = std::filesystem;
using sdk::testing::TestRequest;
using sdk::testing::TestResponse;
using sdk::testing::TestServer;

// Hashes with OpenSSL directly, so the expected digests do not come from the code under test.
// EVP_Digest sets len to 32 for SHA-256, and only those bytes of the larger buffer are encoded,
// giving 64 lower-case digits. The mismatch messages below are compared with exactly this
// spelling.
std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// fails when the file is missing.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A static update site: fixed answers by path, every request recorded.
class UpdateSite {
 public:
  // The handler captures this, so the object has to stay at one address while the server exists.
  // The server is created in the body, when the mutex and both containers are already constructed.
  UpdateSite() {
    server_ = std::make_unique<TestServer>(sdk::testing::TestServerOptions{
        .http =
            [this](const TestRequest& r) {
              // Requests may be answered on a server thread while the test calls Set or Requests,
              // so routes_ and requests_ are touched only under mu_.
              std::lock_guard lock(mu_);
              requests_.push_back(r);
              // The whole target must equal a registered path. A doubled slash left in by the
              // updater would therefore get the 404 and not the manifest. The request is recorded
              // before the lookup, so misses are kept too.
              auto it = routes_.find(r.target);
              if (it == routes_.end()) return TestResponse::Text(404, "404 page not found\n");
              return it->second;
            },
    });
  }
  void Set(const std::string& path, TestResponse r) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(r);
  }
  // Returns a copy, so the caller can index it without holding the lock while more requests
  // arrive.
  std::vector<TestRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string Url() const { return server_->Url(); }

 private:
  std::mutex mu_;
  std::map<std::string, TestResponse> routes_;
  std::vector<TestRequest> requests_;
  // Declared last so that it is destroyed first, while the mutex and containers used by its
  // handler still exist.
  std::unique_ptr<TestServer> server_;
};

// The tests pass a bare path as the target, so the client also has to resolve Location against the
// address it asked.
TestResponse Redirect(const std::string& to) {
  TestResponse r;
  r.status = 302;
  r.headers = {{"Location", to}};
  return r;
}

// Each package checks one rule of the choice for client/linux/amd64. The rpm matches exactly but
// is not the preferred format, the deb matches only if letter case is ignored and "universal" is
// accepted, and the server package is a deb of the wrong component. "future_key" has to be
// ignored, and the absent downloads_url makes CheckUpdate derive the page address.
const char kManifest[] = R"({
  "version": "1.2.0", "major": 1, "minor": 2, "build": 0,
  "release_date": "2024-05-01", "release_notes": "Faster charts",
  "website_url": "https://example.invalid", "future_key": [1, 2],
  "packages": {
    "client-linux-rpm": {"filename": "ostrel.rpm", "url": "pkg/ostrel.rpm", "sha256": "aa",
                         "platform": "linux", "arch": "amd64", "component": "client", "format": "rpm"},
    "client-linux-deb": {"filename": "ostrel.deb", "url": "pkg/ostrel.deb", "sha256": "bb",
                         "platform": "Linux", "arch": "universal", "component": "Client", "format": "deb"},
    "server-linux": {"filename": "srv.deb", "url": "/srv.deb", "sha256": "cc",
                     "platform": "linux", "arch": "amd64", "component": "server", "format": "deb"}
  }
})";

// Component, platform and arch stay empty and take the defaults of the build. Version 1.1.9 lies
// between the releases served below: 1.2.0 is an update, v1.0 is not.
CheckOptions Options(const std::string& base) {
  CheckOptions o;
  o.base_url = base;
  o.current_version = "1.1.9";
  return o;
}

TEST(CheckUpdate, ReadsManifestAndChoosesThePackage) {
  UpdateSite site;
  site.Set("/site/downloads/version.json", TestResponse::Json(200, kManifest));
  Context ctx;
  // The three trailing slashes must collapse, since only "/site/downloads/version.json" is
  // registered.
  auto res = CheckUpdate(ctx, Options(site.Url() + "/site///"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_TRUE(res->has_update);
  EXPECT_EQ(res->current_version, "1.1.9");
  EXPECT_EQ(res->latest_version, "1.2.0");
  EXPECT_EQ(res->release_date, "2024-05-01");
  EXPECT_EQ(res->release_notes, "Faster charts");
  // The manifest names no downloads page, so the address is built from the base without its
  // trailing slashes.
  EXPECT_EQ(res->downloads_page_url, site.Url() + "/site/downloads.html");
  ASSERT_TRUE(res->package.has_value());
  EXPECT_EQ(res->package->filename, "ostrel.deb");
  // The base's last segment ("site") is replaced by the relative address.
  EXPECT_EQ(res->download_url, site.Url() + "/pkg/ostrel.deb");

  auto requests = site.Requests();
  // Exactly one request shows that checking for an update does not fetch the package as well.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/site/downloads/version.json");
  // The system and architecture come from the build defaults, so this expectation holds for a
  // linux/amd64 build.
  EXPECT_EQ(requests[0].Header("User-Agent"), "Ostrel-Updater/1.1.9 (linux; amd64)");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
}

TEST(CheckUpdate, VersionsPathsAndRedirects) {
  UpdateSite site;
  site.Set("/m/v.json", Redirect("/real.json"));
  site.Set("/real.json", TestResponse::Json(200, R"({"version":"1.1.9","downloads_url":"https://dl.invalid/"})"));
  site.Set("/downloads/version.json", TestResponse::Json(200, R"({"version":"v1.0"})"));
  Context ctx;

  CheckOptions o = Options(site.Url());
  // Without a leading slash the path must still be joined to the base with one, or "/m/v.json" is
  // never requested. That route then redirects to the real manifest.
  o.manifest_path = "m/v.json";
  auto same = CheckUpdate(ctx, o);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  // Equal versions are no update: the manifest offers 1.1.9 to a client that is already 1.1.9.
  EXPECT_FALSE(same->has_update);
  EXPECT_EQ(same->downloads_page_url, "https://dl.invalid/");
  EXPECT_FALSE(same->package.has_value());
  EXPECT_EQ(same->download_url, "");

  auto older = CheckUpdate(ctx, Options(site.Url()));
  ASSERT_TRUE(older.ok()) << older.error().Text();
  EXPECT_FALSE(older->has_update);

  ::setenv("OSTREL_UPDATE_URL", (site.Url() + "/").c_str(), 1);
  // The variable counts only because base_url is empty here. It is unset before the assertions,
  // since a failing ASSERT_TRUE leaves the test at once and would leak the setting into later
  // tests.
  auto from_env = CheckUpdate(ctx, Options(""));
  ::unsetenv("OSTREL_UPDATE_URL");
  ASSERT_TRUE(from_env.ok()) << from_env.error().Text();
  // The version is reported as the manifest spells it, with its "v", although comparison ignores
  // that letter.
  EXPECT_EQ(from_env->latest_version, "v1.0");
}

TEST(CheckUpdate, Failures) {
  UpdateSite site;
  site.Set("/bad/downloads/version.json", TestResponse::Json(200, "{not json"));
  // Valid JSON with a wrong type: "major" is a string where a number is required, so the error has
  // to name the field.
  site.Set("/type/downloads/version.json", TestResponse::Json(200, R"({"version":"2.0","major":"2"})"));
  site.Set("/gone/downloads/version.json", TestResponse::Text(410, "gone"));
  // The server is started only to obtain a port number. Leaving the block destroys it, so a
  // connection to that port is expected to fail and reach the fetch error.
  uint16_t closed_port;
  {
    TestServer s(sdk::testing::TestServerOptions{});
    closed_port = s.Port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port);
  struct Case {
    std::string base, want_prefix;
  };
  // Only the start of a message is compared, because what follows may come from the parser or the
  // network layer. Status errors print the code and then the status text, which repeats it, hence
  // "404 404 Not Found".
  const Case cases[] = {
      {site.Url() + "/missing",
       "unexpected status from update server " + site.Url() + "/missing/downloads/version.json: 404 404 Not Found"},
      {site.Url() + "/gone",
       "unexpected status from update server " + site.Url() + "/gone/downloads/version.json: 410 410 Gone"},
      {site.Url() + "/bad", "parsing update manifest: "},
      {site.Url() + "/type", "parsing update manifest: json: cannot unmarshal string into field ReleaseManifest.major"},
      {closed, "fetching update manifest from " + closed + "/downloads/version.json: "},
      {"http://a b", "creating update request: "},
  };
  Context ctx;
  for (const Case& c : cases) {
    auto res = CheckUpdate(ctx, Options(c.base));
    ASSERT_FALSE(res.ok()) << c.base;
    EXPECT_TRUE(res.error().Text().starts_with(c.want_prefix)) << res.error().Text();
  }
}

TEST(FindBestPackage, TwoPasses) {
  auto pkg = [](std::string name, std::string platform, std::string arch, std::string format,
                std::string component = "client") {
    return PackageInfo{.filename = std::move(name),
                       .platform = std::move(platform),
                       .arch = std::move(arch),
                       .component = std::move(component),
                       .format = std::move(format)};
  };
  struct Case {
    std::map<std::string, PackageInfo> packages;
    std::string component, platform, arch, want;  // want: filename, "" for none
  };
  // Map keys fix the order in which packages are visited, so the less suitable one is often placed
  // under "a". In the second case the tar comes first and fits component, platform and arch, yet
  // the deb under "b" must win because the preferred format is searched for in a pass of its own.
  const Case cases[] = {
      {{}, "client", "linux", "amd64", ""},
      {{{"a", pkg("tar", "linux", "amd64", "tar.gz")}, {"b", pkg("deb", "linux", "amd64", "deb")}},
       "client",
       "linux",
       "amd64",
       "deb"},
      {{{"a", pkg("exe", "windows", "universal", "exe")}, {"b", pkg("zip", "windows", "amd64", "zip")}},
       "client",
       "windows",
       "amd64",
       "exe"},
      // Another architecture and format: only the second pass finds it.
      {{{"a", pkg("arm.tar", "LINUX", "arm64", "tar.gz")}}, "client", "linux", "amd64", "arm.tar"},
      // "universal" matches only as written.
      {{{"a", pkg("u.deb", "linux", "Universal", "deb")}, {"b", pkg("x.tgz", "linux", "amd64", "tgz")}},
       "client",
       "linux",
       "amd64",
       "u.deb"},
      {{{"a", pkg("srv.deb", "linux", "amd64", "deb", "server")}}, "client", "linux", "amd64", ""},
      {{{"a", pkg("mac", "darwin", "amd64", "dmg")}}, "client", "linux", "amd64", ""},
  };
  for (const Case& c : cases) {
    auto got = FindBestPackage(c.packages, c.component, c.platform, c.arch);
    EXPECT_EQ(got ? got->filename : "", c.want);
  }
}

TEST(ResolveDownloadUrl, Cases) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://h/downloads", "", ""},
      {"https://h/downloads", "https://cdn/x.deb", "https://cdn/x.deb"},
      {"https://h/downloads", "HTTPS://cdn/x.deb", "https://cdn/x.deb"},  // parsed, scheme lower-cased
      {"https://h/downloads", "pkg/x.deb", "https://h/pkg/x.deb"},
      {"https://h/downloads/", "pkg/x.deb", "https://h/downloads/pkg/x.deb"},
      {"https://h/a/b", "/x.deb", "https://h/x.deb"},
      {"http://h:bad", "/x.deb", "http://h:bad/x.deb"},  // unparsable base: joined
  };
  for (const auto& [base, ref, want] : cases) EXPECT_EQ(ResolveDownloadUrl(base, ref), want) << base << " " << ref;
}

class DownloadTest : public ::testing::Test {
 protected:
  // Files in dir_, recursively, relative names.
  std::vector<std::string> Files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_).string());
    // Directory iteration has no defined order, so the names are sorted to make comparison with a
    // fixed list reliable.
    std::sort(out.begin(), out.end());
    return out;
  }

  const ostrel::testing::TempDir tmp_{"download"};
  // Bound to the path of tmp_, so tmp_ has to stay declared above it.
  const std::string& dir_ = tmp_.Path();
  UpdateSite site_;
  Context ctx_;
};

TEST_F(DownloadTest, VerifiedPackagesArrive) {
  const std::string data(100000, 'x');
  const std::string sum = Sha256Hex(data);
  site_.Set("/pkg.deb", TestResponse::Text(200, data));
  TestResponse unsized;
  unsized.body = data;
  // With no declared length the download cannot know the total in advance, and progress must
  // report -1.
  unsized.declare_length = false;
  site_.Set("/unsized.deb", unsized);
  site_.Set("/moved.deb", Redirect("/pkg.deb"));

  struct Case {
    std::string path, digest;
    int64_t want_total;
  };
  std::string upper = sum;
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"/pkg.deb", sum, 100000},
      {"/pkg.deb", " " + upper + "\n", 100000},
      {"/unsized.deb", sum, -1},
      {"/moved.deb", sum, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Neither "new" nor "sub" exists in the first round, so the download has to create both. Later
    // rounds find them in place.
    const std::string dest = dir_ + "/new/sub/ostrel.deb";
    int64_t last_done = 0, last_total = 0;
    Error err = DownloadPackage(ctx_, site_.Url() + c.path, c.digest, dest, [&](int64_t done, int64_t total) {
      // Starting from 0, every call must report more bytes than the one before, so a call without
      // progress fails.
      EXPECT_GT(done, last_done);
      last_done = done;
      last_total = total;
    });
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(last_done, 100000);
    EXPECT_EQ(last_total, c.want_total);
    EXPECT_EQ(ReadFile(dest), data);
    // The exact list also proves that the ".part" file is gone.
    EXPECT_EQ(Files(), std::vector<std::string>{"new/sub/ostrel.deb"});
    // The umask can be read only by setting it, so it is set to 0 and put back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // New directories get 0755 less the umask: 022 leaves 0755, 077 leaves 0700.
    EXPECT_EQ(static_cast<unsigned>(fs::status(dir_ + "/new").permissions() & fs::perms::all), 0755u & ~mask);
    // Removed so that the next case cannot pass on the file this one left behind.
    fs::remove(dest);
  }
}

TEST_F(DownloadTest, FailuresLeaveNothingAndKeepTheOldFile) {
  const std::string data = "package bytes";
  site_.Set("/pkg.deb", TestResponse::Text(200, data));
  const std::string dest = dir_ + "/ostrel.deb";
  {
    // The enclosing block closes the stream, so the old content is on disk before a download
    // starts.
    std::ofstream old(dest);
    old << "old release";
  }
  struct Case {
    std::string url, digest, want;
  };
  const std::string sum = Sha256Hex(data);
  // The zeros are a well-formed digest that does not match. An empty digest must fail as well and
  // not switch verification off; its message simply has nothing between "expected" and the comma.
  const Case cases[] = {
      {site_.Url() + "/pkg.deb", std::string(64, '0'),
       "checksum mismatch: expected " + std::string(64, '0') + ", got " + sum},
      {site_.Url() + "/pkg.deb", "", "checksum mismatch: expected , got " + sum},
      {site_.Url() + "/missing.deb", sum, "unexpected status code: 404 404 Not Found"},
      {"", sum, "download URL is empty"},
  };
  for (const Case& c : cases) {
    Error err = DownloadPackage(ctx_, c.url, c.digest, dest, nullptr);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Files(), std::vector<std::string>{"ostrel.deb"});
    EXPECT_EQ(ReadFile(dest), "old release");
  }
  // A refused download creates no directory either.
  Error err = DownloadPackage(ctx_, site_.Url() + "/missing.deb", sum, dir_ + "/nested/x.deb", nullptr);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(fs::exists(dir_ + "/nested"));
}

// Whatever waits at "<dest>.part", a download writes only a file of its own:
// a stale one is replaced, a link is refused, and no other file changes.
TEST_F(DownloadTest, PartFileIsAlwaysNew) {
  const std::string data = "package bytes";
  site_.Set("/pkg.deb", TestResponse::Text(200, data));
  // A separate directory keeps the linked files out of the listing made by Files().
  const ostrel::testing::TempDir elsewhere{"victim"};
  const std::string victim = elsewhere.Path() + "/victim";
  const std::string dest = dir_ + "/ostrel.deb";
  const std::string part = dest + ".part";
  // A wrong digest is used in every planted case, so the error tells how far the download got. A
  // mismatch means the ".part" file was created and filled; the link message means it stopped
  // before writing.
  const std::string wrong(64, '0');
  const std::string mismatch = "checksum mismatch: expected " + wrong + ", got " + Sha256Hex(data);
  const std::string link_refused = "creating temporary file: " + part + " is a symbolic link; remove it to download";

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string want_err;
    bool link_stays;
  };
  const Case cases[] = {
      {"stale part file", [&] { std::ofstream(part) << "left by a run that was killed"; }, mismatch, false},
      {"hard link to another file", [&] { fs::create_hard_link(victim, part); }, mismatch, false},
      {"symbolic link to another file", [&] { fs::create_symlink(victim, part); }, link_refused, true},
      {"dangling symbolic link", [&] { fs::create_symlink(elsewhere.Path() + "/new", part); }, link_refused, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written afresh each round, before the link is planted, so damage from one case cannot hide
    // in the next.
    std::ofstream(victim) << "the user's file";
    c.plant();
    Error err = DownloadPackage(ctx_, site_.Url() + "/pkg.deb", wrong, dest, nullptr);
    EXPECT_EQ(err.Text(), c.want_err);
    EXPECT_EQ(ReadFile(victim), "the user's file");
    // Opening the dangling link for writing would have created this file.
    EXPECT_FALSE(fs::exists(elsewhere.Path() + "/new"));
    EXPECT_FALSE(fs::exists(dest));
    // is_symlink looks at the entry itself, so it also recognises the link whose target does not
    // exist.
    EXPECT_EQ(fs::is_symlink(part), c.link_stays);
    fs::remove(part);
    EXPECT_TRUE(Files().empty());
  }

  // A stale part file does not stand in the way of a good download.
  std::ofstream(part) << "stale";
  Error err = DownloadPackage(ctx_, site_.Url() + "/pkg.deb", Sha256Hex(data), dest, nullptr);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(ReadFile(dest), data);
  EXPECT_EQ(Files(), std::vector<std::string>{"ostrel.deb"});
}

TEST_F(DownloadTest, CancelRemovesThePartFile) {
  TestResponse slow;
  slow.chunks = {std::string(1000, 'a'), std::string(1000, 'b'), std::string(1000, 'c')};
  // The pause leaves the rest of the body outstanding when the first progress call cancels, so the
  // cancellation arrives in mid-stream.
  slow.pause = std::chrono::milliseconds(300);
  site_.Set("/slow.deb", slow);
  Context ctx = ctx_.WithCancel();
  const std::string dest = dir_ + "/slow.deb";
  bool part_seen = false;
  // The digest "00" could never match, but the expected error is the cancellation, which must be
  // reported before any comparison of digests.
  Error err = DownloadPackage(ctx, site_.Url() + "/slow.deb", "00", dest, [&](int64_t, int64_t total) {
    EXPECT_EQ(total, 3000);
    part_seen = fs::exists(dest + ".part");
    ctx.Cancel();
  });
  EXPECT_TRUE(part_seen);
  EXPECT_EQ(err.Text(), "reading download stream: context canceled");
  // The added text must not hide the cause: callers can still recognise a cancellation by its
  // identity.
  EXPECT_TRUE(err.Is(ErrCanceled()));
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace ostrel::updater
