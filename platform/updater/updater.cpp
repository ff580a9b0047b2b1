/*
 * Turns an update configuration into a checked Updater, finds an accepted release in a manifest,
 * downloads it and hands the process over to it. UpdaterBuilder::build checks the key, the
 * addresses and the running version, then creates two libcurl clients that differ only in timeout,
 * or shares the one test client. Updater::check tries each manifest address in turn. It returns on
 * the first usable answer, or else with the error from the last address. A Release holds its own
 * copies of the configuration and the download client, so download and install still work after
 * the Updater is gone. install ends the process with std::_Exit, which skips destructors, so the
 * installer's folder stays behind; remove_installer_folders clears such folders on a later start.
 */
#include "platform/updater/updater.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/error.hpp"
#include "platform/fs/regular.hpp"
#include "platform/http/curl.hpp"
#include "platform/json/parse.hpp"
#include "platform/minisign/minisign.hpp"

// Passed to posix_spawn so the installer gets this process's environment.
extern char** environ;

namespace zyr::updater {

namespace {

namespace stdfs = std::filesystem;

// Size of each progress piece that Release::download reports (64 KiB).
constexpr std::size_t kPiece = 64 * 1024;

std::string too_large_text(std::uint64_t limit) {
  return fmt::format("更新ファイルが大きすぎます（{} バイトを超えています）", limit);
}

// The body, at most `limit` bytes; more is refused with `too_large`.
std::expected<std::string, std::string> read_body(http::HttpResponse& response, std::uint64_t limit,
                                                  std::string_view too_large) {
  std::string body;
  for (;;) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) return body;
    // The check compares against the room left, limit - body.size(), so no sum can overflow, and
    // body.size() never exceeds limit. Example: with a limit of 1048576 and 1048000 bytes already
    // read, 576 bytes remain, so a 1000-byte chunk is refused.
    if ((*chunk)->size() > limit - body.size()) return std::unexpected(std::string(too_large));
    body.append((*chunk)->begin(), (*chunk)->end());
  }
}

// A JSON null counts as absent, so "notes": null means no notes rather than an invalid manifest.
const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

const std::string* text_member(const json::Value& object, const char* key) {
  const json::Value* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

struct Entry {
  std::string url;
  std::string signature;
};

// "url" and "signature" of a manifest entry (or of the manifest's top level).
std::expected<Entry, std::string> read_entry(const json::Value& object) {
  const std::string* url = text_member(object, "url");
  const std::string* signature = text_member(object, "signature");
  // Both members must be strings and the url must parse. Any failure becomes the same
  // INVALID_RELEASE_TEXT.
  if (!url || !signature || !http::parse_url(*url)) return std::unexpected(std::string(INVALID_RELEASE_TEXT));
  return Entry{*url, *signature};
}

// Loops over short writes and retries on EINTR. On the first other failure it stores errno in
// `error` and stops. On success it leaves `error` untouched, so the caller must set it to zero
// first.
void write_all(int fd, const Bytes& bytes, int& error) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return;
    }
    done += std::size_t(n);
  }
}

// Removes the private folder unless the installer was handed the process.
class FolderGuard {
 public:
  explicit FolderGuard(stdfs::path folder) : folder_(std::move(folder)) {}
  // Removal errors are ignored.
  ~FolderGuard() {
    std::error_code ec;
    stdfs::remove_all(folder_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;

 private:
  stdfs::path folder_;
};

// Starts `path` with no arguments in a session of its own: standard input from /dev/null,
// output and error inherited, no other descriptor, default signal handling and mask.
std::expected<void, std::string> start_detached(const std::string& path) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Closes every descriptor from 3 upward in the child, so none of the updater's open files or
  // sockets reach the installer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handling for every signal, so signals that are blocked or ignored
  // here are not inherited.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The SETSIGMASK and SETSIGDEF flags are what make the two settings above apply. SETSID puts the
  // installer in a new session.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number itself and does not set errno. The child is never waited
  // for.
  const int err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return std::unexpected(fmt::format("更新のインストーラーを起動できません: {}", fs::os_error_text(err)));
  return {};
}

}  // namespace

std::string missing_platform_text(std::string_view target) {
  return fmt::format("the platform `{}` was not found in the response `platforms` object", target);
}

std::string download_status_text(int status) { return fmt::format("Download request failed with status: {}", status); }

// ---- the builder -------------------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(std::shared_ptr<const UpdaterConfig> config, std::string current_version)
    : config_(std::move(config)), current_(std::move(current_version)) {}

// All or nothing: endpoints_ changes only if every address passes, so a failure keeps the previous
// list.
std::expected<void, std::string> UpdaterBuilder::set_endpoints(const std::vector<std::string>& addresses) {
  std::vector<http::Url> urls;
  for (const auto& a : addresses) {
    auto url = http::parse_url(a);
    if (!url) return std::unexpected(fmt::format("更新の案内のアドレスを読めません: {}", url.error()));
    if (url->scheme != "https" && !config_->insecure_transport) return std::unexpected(std::string(INSECURE_ENDPOINT_TEXT));
    urls.push_back(std::move(*url));
  }
  endpoints_ = std::move(urls);
  return {};
}

std::expected<Updater, std::string> UpdaterBuilder::build() const {
  if (config_->pubkey.empty()) {
    return std::unexpected(std::string("このビルドには署名を確かめる鍵が無いので、更新を使えません"));
  }
  if (endpoints_.empty()) return std::unexpected(std::string("更新の案内のアドレスがありません"));
  auto current = parse_version(current_);
  if (!current) return std::unexpected(fmt::format("動いている版 {} が semantic version ではありません", current_));
  Updater u;
  u.config_ = config_;
  u.current_ = std::move(*current);
  u.current_text_ = current_;
  u.endpoints_ = endpoints_;
  u.target_ = target_;
  // By default a release is offered only when it is strictly newer. The same version, build
  // metadata included, is not offered.
  u.accept_ = accept_ ? accept_ : [](const Version& cur, const Version& release) { return newer(release, cur); };
  // The test client serves both checks and downloads. Otherwise each purpose gets its own client
  // with its own timeout.
  if (config_->client) {
    u.check_client_ = u.download_client_ = config_->client;
  } else {
    auto check = http::CurlHttpClient::create({config_->check_timeout, config_->ca_file});
    if (!check) return std::unexpected(std::move(check.error()));
    auto download = http::CurlHttpClient::create({config_->download_timeout, config_->ca_file});
    if (!download) return std::unexpected(std::move(download.error()));
    u.check_client_ = std::move(*check);
    u.download_client_ = std::move(*download);
  }
  return u;
}

// ---- the check ---------------------------------------------------------------------------------

std::expected<std::optional<Release>, std::string> Updater::check() const {
  std::string last_error;
  for (const http::Url& url : endpoints_) {
    http::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    auto response = check_client_->send(request);
    if (!response) {
      last_error = std::move(response.error());
      continue;
    }
    const int status = (*response)->status();
    // 204 ends the whole check with no release, and the remaining addresses are not tried.
    if (status == 204) return std::nullopt;
    if (status < 200 || status > 299) {
      last_error = std::string(INVALID_RELEASE_TEXT);
      continue;
    }
    auto body = read_body(**response, config_->max_manifest_bytes, INVALID_RELEASE_TEXT);
    if (!body) {
      last_error = std::move(body.error());
      continue;
    }
    auto manifest = json::parse(*body);
    // Each step runs only if the one before succeeded. A missing, unparsable or non-string
    // "version", or "notes" that is not a string, rejects this manifest and moves on to the next
    // address.
    const std::string* version_text = manifest && manifest->is_object() ? text_member(*manifest, "version") : nullptr;
    auto version = version_text ? parse_version(*version_text) : std::nullopt;
    const json::Value* notes = version ? member(*manifest, "notes") : nullptr;
    if (!version || (notes && !notes->is_string())) {
      last_error = std::string(INVALID_RELEASE_TEXT);
      continue;
    }

    // This placeholder error is overwritten on both branches below.
    std::expected<Entry, std::string> entry = std::unexpected(std::string());
    std::string target;
    // With "platforms" present, only the entry named target_ counts and the top-level url is
    // ignored. Without it, the top level is the entry and Release::target stays "".
    if (const json::Value* platforms = member(*manifest, "platforms")) {
      if (!platforms->is_object()) {
        last_error = std::string(INVALID_RELEASE_TEXT);
        continue;
      }
      auto it = platforms->find(target_);
      if (it == platforms->end()) {
        last_error = missing_platform_text(target_);
        continue;
      }
      entry = it->is_object() ? read_entry(*it) : std::unexpected(std::string(INVALID_RELEASE_TEXT));
      target = target_;
    } else {
      entry = read_entry(*manifest);
    }
    if (!entry) {
      last_error = std::move(entry.error());
      continue;
    }

    // A release the rule rejects ends the check with none, and the other addresses are not tried.
    if (!accept_(current_, *version)) return std::nullopt;
    Release r;
    r.version = version->text();
    r.current_version = current_text_;
    if (notes) r.notes = notes->get<std::string>();
    r.target = std::move(target);
    r.download_url = std::move(entry->url);
    r.signature = std::move(entry->signature);
    // The release shares the configuration and the client, so it does not depend on the Updater
    // living on.
    r.config_ = config_;
    r.download_client_ = download_client_;
    return r;
  }
  return std::unexpected(std::move(last_error));
}

// ---- the download ------------------------------------------------------------------------------

std::expected<Bytes, std::string> Release::download(const PieceFn& piece, const FinishFn& finish) const {
  // download_url is a public field, so it is parsed again here rather than trusted from the check.
  auto url = http::parse_url(download_url);
  if (!url) return std::unexpected(std::string(INVALID_RELEASE_TEXT));
  http::HttpRequest request;
  request.url = std::move(*url);
  request.headers = {{"Accept", "application/octet-stream"}};
  auto response = download_client_->send(request);
  if (!response) return std::unexpected(std::move(response.error()));
  const int status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(download_status_text(status));
  const std::optional<std::uint64_t> total = (*response)->content_length();
  const std::uint64_t limit = config_->max_download_bytes;
  if (total && *total > limit) return std::unexpected(too_large_text(limit));

  Bytes bytes;
  // The announced length is the server's word: room for at most 64 MiB is made ahead.
  if (total) bytes.reserve(std::size_t(std::min<std::uint64_t>(*total, std::uint64_t(64) << 20)));
  std::size_t reported = 0;
  for (;;) {
    auto chunk = (*response)->next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    if ((*chunk)->size() > limit - bytes.size()) return std::unexpected(too_large_text(limit));
    bytes.insert(bytes.end(), (*chunk)->begin(), (*chunk)->end());
    // Reports whole 64 KiB pieces only. Example: with 150 KiB received and nothing reported yet,
    // two pieces are reported and reported becomes 128 KiB. The other 22 KiB wait for more data or
    // for the final call below.
    for (; bytes.size() - reported >= kPiece; reported += kPiece) piece(kPiece, total);
  }
  if (bytes.size() > reported) piece(bytes.size() - reported, total);
  // finish runs before verification, so a signature failure comes after finish.
  finish();

  if (auto ok = minisign::verify_signature(config_->pubkey, bytes, signature); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return bytes;
}

// ---- the installation --------------------------------------------------------------------------

namespace {

constexpr std::string_view kInstallerFolderPrefix = "update-";

// "update-" and the six letters or digits mkdtemp puts in place of "XXXXXX".
bool is_installer_folder_name(std::string_view name) {
  // The name must be exactly 13 characters: the 7-character prefix plus 6 letters or digits.
  if (name.size() != kInstallerFolderPrefix.size() + 6 || !name.starts_with(kInstallerFolderPrefix)) return false;
  for (char c : name.substr(kInstallerFolderPrefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> remove_installer_folders(const stdfs::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // An iteration error ends the scan quietly with what was found so far. symlink_status leaves out
  // links, even those pointing to folders.
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code kind_ec;
    if (is_installer_folder_name(name) && it->symlink_status(kind_ec).type() == stdfs::file_type::directory) {
      found.push_back(std::move(name));
    }
  }
  // Removal happens after the scan, so the folder is not changed while it is being iterated.
  std::vector<std::string> removed;
  for (auto& name : found) {
    std::error_code rm_ec;
    stdfs::remove_all(root / name, rm_ec);
    if (!rm_ec) removed.push_back(std::move(name));
  }
  return removed;
}

std::expected<void, std::string> Release::install(const Bytes& bytes) const {
  // Verifies again because the bytes come from the caller and need not be the ones download
  // checked.
  if (auto ok = minisign::verify_signature(config_->pubkey, bytes, signature); !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // A fresh folder only this user can enter, so nobody can put anything in the installer's place.
  std::error_code ec;
  stdfs::create_directories(config_->installer_root, ec);
  if (ec) return std::unexpected(fmt::format("更新のインストーラーを置くフォルダを作れません: {}", fs::os_error_text(ec.value())));
  // mkdtemp replaces the XXXXXX in this buffer in place and creates the folder with mode 0700.
  std::string pattern = (config_->installer_root / (std::string(kInstallerFolderPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(fmt::format("更新のインストーラーを置くフォルダを作れません: {}", fs::os_error_text(errno)));
  }
  const stdfs::path folder = pattern;
  // From here on, every error return removes the folder and anything written in it.
  FolderGuard guard(folder);
  const std::string path = (folder / "installer").string();

  struct stat written {};
  {
    // O_EXCL and O_NOFOLLOW make the open fail if anything, including a link, already exists at
    // the path.
    fs::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (file.fd() < 0) return std::unexpected(fmt::format("更新のインストーラーを書き込めません: {}", fs::os_error_text(errno)));
    int error = 0;
    // fchmod sets 0700 explicitly, since the umask may have reduced the mode given to open.
    if (::fchmod(file.fd(), 0700) != 0) error = errno;
    if (!error) write_all(file.fd(), bytes, error);
    if (!error && ::fsync(file.fd()) != 0) error = errno;
    // The device and inode are recorded so the reopened file can be shown to be this same file.
    if (!error && ::fstat(file.fd(), &written) != 0) error = errno;
    if (error) return std::unexpected(fmt::format("更新のインストーラーを書き込めません: {}", fs::os_error_text(error)));
  }

  // What will run is what is on disk: the same file, holding bytes that verify.
  {
    auto reopened = fs::open_regular(path, fs::Links::refuse);
    if (!reopened) return std::unexpected(fmt::format("更新のインストーラーを読み直せません: {}", reopened.error().text()));
    struct stat now {};
    // Matching device and inode mean the path still names the file that was written, not a
    // replacement.
    if (::fstat(reopened->fd(), &now) != 0 || now.st_dev != written.st_dev || now.st_ino != written.st_ino) {
      return std::unexpected(std::string("更新のインストーラーが書いたものと違います"));
    }
    auto on_disk = fs::read_to_end(*reopened, bytes.size());
    if (!on_disk) return std::unexpected(fmt::format("更新のインストーラーを読み直せません: {}", on_disk.error().text()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(on_disk->data());
    // The content read back from disk must verify on its own. It is not compared with `bytes`.
    if (auto ok = minisign::verify_signature(config_->pubkey, std::span(data, on_disk->size()), signature); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }

  // The clean-up hook runs before the start. If the start then fails, the error returns with
  // cleanup already done.
  if (config_->cleanup) config_->cleanup();
  if (auto started = start_detached(path); !started) return started;
  // _Exit skips destructors and atexit handlers, so the guard never removes the folder the
  // installer runs from.
  std::_Exit(0);
}

}  // namespace zyr::updater
