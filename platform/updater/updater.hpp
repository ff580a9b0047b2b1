#pragma once
// The self-update layer: release manifests fetched over HTTPS, the entry for this build's
// target picked and judged by the caller's acceptance rule, the installer downloaded in pieces
// and checked against its Minisign signature, and the hand-over of the process to it.
//
// How the program uses it: the set-up hook registers one UpdaterPlugin (the release-signing
// key, the data folder, the clean-up hook); each check takes a builder from it, sets one
// manifest address, a target name and an acceptance rule, builds and checks. A release found
// is downloaded once and installed from those same bytes.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/updater/version.hpp"

namespace zyr::updater {

// The name a manifest lists the plain build under (the default and the fallback).
inline constexpr std::string_view DEFAULT_TARGET = "linux-x86_64";

// The texts of the errors the program passes on to the user unchanged.
inline constexpr std::string_view INSECURE_ENDPOINT_TEXT =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view INVALID_RELEASE_TEXT = "Could not fetch a valid release JSON from the remote";
inline constexpr std::string_view SIGNATURE_FAILED_TEXT = "The signature verification failed";
// "the platform `{}` was not found in the response `platforms` object"
std::string missing_platform_text(std::string_view target);
// "Download request failed with status: {}"
std::string download_status_text(int status);

struct UpdaterConfig {
  // The release-signing public key (Base64 of the Minisign public-key text); empty: no
  // updater can be built.
  std::string pubkey;
  // Installers are written into a fresh private folder under this one (the per-user data
  // folder).
  std::filesystem::path installer_root;
  // Runs once the installer is verified on disk, before it is started (stops what must not
  // outlive the process, flushes the log).
  std::function<void()> cleanup;

  // Request settings.
  std::chrono::milliseconds check_timeout{30000};
  std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
  std::uint64_t max_manifest_bytes = std::uint64_t(1) << 20;
  std::uint64_t max_download_bytes = std::uint64_t(1) << 30;
  // Only tests set these three: a CA bundle trusted in place of the system's store, a client in
  // place of libcurl, and manifest addresses other than https accepted by the builder. No file
  // or environment variable reaches them.
  std::string ca_file;
  std::shared_ptr<http::HttpClient> client;
  bool insecure_transport = false;
};

// running version, release version -> whether the release is offered.
using Acceptance = std::function<bool(const Version& current, const Version& release)>;

// Progress of a download: (piece length, announced total or none) per piece, then the end.
using PieceFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using FinishFn = std::function<void()>;

// Bytes of a downloaded installer.
using Bytes = std::vector<std::uint8_t>;

// A release the check accepted: what the program shows of it, and what the download and the
// installation need (address, signature, request settings). Copied freely.
class Release {
 public:
  std::string version;          // canonical text
  std::string current_version;  // the running build's version
  std::optional<std::string> notes;
  std::string target;         // the manifest entry it came from ("" for a top-level entry)
  std::string download_url;
  std::string signature;      // Base64 of the Minisign signature text

  // Fetches the installer. Pieces are reported at most 64 KiB each, in order (each one 64 KiB
  // but the last), then `finish` once the stream has ended; then the bytes are checked
  // against the signature. The bytes, or the error's one-line text.
  std::expected<Bytes, std::string> download(const PieceFn& piece, const FinishFn& finish) const;

  // Checks `bytes` again, writes them as the only file of a fresh private folder under the
  // installer root (created exclusively, never through a link, mode 0700), checks that file's
  // content again, runs the clean-up hook and starts exactly that file, detached and without a
  // shell; then ends the process with exit code 0. Returns only with an error.
  std::expected<void, std::string> install(const Bytes& bytes) const;

 private:
  friend class Updater;
  std::shared_ptr<const UpdaterConfig> config_;
  std::shared_ptr<http::HttpClient> download_client_;
};

class Updater {
 public:
  // Fetches the manifests in order until one answers: a release, none (status 204, no entry
  // accepted by the rule), or the error of the last address.
  std::expected<std::optional<Release>, std::string> check() const;

 private:
  friend class UpdaterBuilder;
  std::shared_ptr<const UpdaterConfig> config_;
  Version current_;
  std::string current_text_;
  std::vector<http::Url> endpoints_;
  std::string target_;
  Acceptance accept_;
  std::shared_ptr<http::HttpClient> check_client_;
  std::shared_ptr<http::HttpClient> download_client_;
};

class UpdaterBuilder {
 public:
  UpdaterBuilder(std::shared_ptr<const UpdaterConfig> config, std::string current_version);

  // Replaces the manifest addresses; an address that does not parse, or whose scheme is not
  // https (unless the configuration allows insecure transport), is refused.
  std::expected<void, std::string> set_endpoints(const std::vector<std::string>& addresses);
  // The manifest entry to take; DEFAULT_TARGET when never set.
  void set_target(std::string target) { target_ = std::move(target); }
  // Replaces the acceptance rule; by default a release is offered when it is newer.
  void set_acceptance(Acceptance accept) { accept_ = std::move(accept); }

  // Fails without a key, without an address, or when the running version is not a semantic
  // version.
  std::expected<Updater, std::string> build() const;

 private:
  std::shared_ptr<const UpdaterConfig> config_;
  std::string current_;
  std::vector<http::Url> endpoints_;
  std::string target_{DEFAULT_TARGET};
  Acceptance accept_;
};

// Removes the folders "update-XXXXXX" in which installations under `root` placed their
// installers: a successful hand-over ends the process before its folder can go, so the next
// start clears it. Only real folders of that name; the names removed.
std::vector<std::string> remove_installer_folders(const std::filesystem::path& root);

// The managed state of the updater: the settings seeded at start and the running version;
// every check starts from a fresh builder.
class UpdaterPlugin {
 public:
  UpdaterPlugin(UpdaterConfig config, std::string current_version)
      : config_(std::make_shared<const UpdaterConfig>(std::move(config))), current_(std::move(current_version)) {}
  UpdaterBuilder builder() const { return UpdaterBuilder(config_, current_); }
  const UpdaterConfig& config() const { return *config_; }

 private:
  std::shared_ptr<const UpdaterConfig> config_;
  std::string current_;
};

}  // namespace zyr::updater
