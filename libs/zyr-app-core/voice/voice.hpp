#pragma once
// Getting the voice decoder from its distributor (the component request, capped downloads from
// the download host only) and installing it: staged, verified and compiled before it goes into place.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/json/fwd.hpp"
#include "platform/runtime/pool.hpp"
#include "zyr-engine/voice/component_error.hpp"
#include "zyr-engine/voice/decoder.hpp"
#include "zyr-engine/voice/voice_component.hpp"

namespace zyr::app_core::voice {

inline constexpr std::string_view LOG_TARGET = "zyr_app_core::voice";

// Body limits, in bytes, of the three answers of one fetch.
inline constexpr std::size_t COMPONENT_ANSWER_LIMIT = 16384;
inline constexpr std::size_t MANIFEST_LIMIT = 65536;
inline constexpr std::size_t MODULE_LIMIT = 16777216;

// The platform the distributor is told; the component is the same module everywhere.
inline constexpr std::string_view COMPONENT_PLATFORM = "windows";
inline constexpr std::string_view WORK_FOLDER = ".download";

using Bytes = std::vector<std::uint8_t>;

// ---- The distributor ---------------------------------------------------------------------

// The failure of one distributor operation, shown to the user through its text.
struct VoiceFetchError {
  enum class Kind {
    Unavailable,  // the distributor is not ready yet (503)
    BadRequest,   // the distributor refused the request (400); `detail` is its reason
    Server,       // the distributor could not be reached or answered wrongly
    Download,     // a download was refused or failed
  };
  Kind kind = Kind::Server;
  std::string detail;

  static VoiceFetchError unavailable() { return {Kind::Unavailable, {}}; }
  static VoiceFetchError bad_request(std::string reason) { return {Kind::BadRequest, std::move(reason)}; }
  static VoiceFetchError server(std::string detail) { return {Kind::Server, std::move(detail)}; }
  static VoiceFetchError download(std::string detail) { return {Kind::Download, std::move(detail)}; }

  std::string text() const;
  bool operator==(const VoiceFetchError&) const = default;
};

// Where this version's manifest and module are downloaded, as the distributor said.
struct ComponentUrls {
  std::string manifest_url;
  std::string wasm_url;
  bool operator==(const ComponentUrls&) const = default;
};

// The component request's body: {"platform":"windows","version":...}, compact.
std::string component_request_body(std::string_view version);

// The reason of a 400 answer's {"reason": ...}, or `fallback` when the body is unreadable or
// the reason is absent, null or empty.
std::string read_error_reason(std::span<const std::uint8_t> body, std::string_view fallback);

// Reads a body into one buffer, failing with `too_large` as soon as it would pass `cap`
// bytes (a body of exactly `cap` is accepted); a read failure is Server with its text.
std::expected<Bytes, VoiceFetchError> read_body_capped(http::HttpResponse& response, std::size_t cap,
                                                       const VoiceFetchError& too_large);

// The rule on download addresses: an absolute https URL on one of `allowed_hosts`, with no
// explicit port and no credentials. Returns the parsed address when accepted.
std::optional<http::Url> accepted_component_url(std::string_view url, std::span<const std::string> allowed_hosts);
inline bool check_component_url(std::string_view url, std::span<const std::string> allowed_hosts) {
  return accepted_component_url(url, allowed_hosts).has_value();
}

// The distributor as the fetch sees it; shared between threads.
class ComponentDistributor {
 public:
  virtual ~ComponentDistributor() = default;
  // Asks which manifest and module belong to `version`.
  virtual boost::asio::awaitable<std::expected<ComponentUrls, VoiceFetchError>> request_component_urls(
      std::string version) = 0;
  // Downloads one address the distributor gave, at most `cap` bytes.
  virtual boost::asio::awaitable<std::expected<Bytes, VoiceFetchError>> download_capped(std::string url,
                                                                                        std::size_t cap) = 0;
};

// The distributor over HTTPS. The HTTP exchanges block, so the asynchronous operations run
// them on the runtime's blocking pool.
class HttpComponentDistributor final : public ComponentDistributor {
 public:
  // `base_url` is the distributor's https origin (no path, no trailing slash); downloads
  // are accepted only from `allowed_hosts`. Builds the libcurl client (60 s per request);
  // fails with its text.
  static std::expected<std::shared_ptr<HttpComponentDistributor>, std::string> create(
      std::string base_url, std::vector<std::string> allowed_hosts, runtime::Runtime& runtime);

  HttpComponentDistributor(std::string base_url, std::vector<std::string> allowed_hosts,
                           std::shared_ptr<http::HttpClient> client, runtime::Runtime& runtime);

  boost::asio::awaitable<std::expected<ComponentUrls, VoiceFetchError>> request_component_urls(
      std::string version) override;
  boost::asio::awaitable<std::expected<Bytes, VoiceFetchError>> download_capped(std::string url,
                                                                                std::size_t cap) override;

  // The same exchanges on the calling thread.
  std::expected<ComponentUrls, VoiceFetchError> request_component_urls_blocking(std::string_view version) const;
  std::expected<Bytes, VoiceFetchError> download_capped_blocking(std::string_view url, std::size_t cap) const;

  const std::string& base_url() const { return base_url_; }
  const std::vector<std::string>& allowed_hosts() const { return allowed_hosts_; }

 private:
  std::string base_url_;
  std::vector<std::string> allowed_hosts_;
  std::shared_ptr<http::HttpClient> client_;
  runtime::Runtime& runtime_;
};

// The distributor the application state keeps: built once at start-up from the built-in base
// address and download host; when that fails, the failure is logged and there is none.
std::shared_ptr<ComponentDistributor> make_component_distributor(std::string base_url,
                                                                 std::vector<std::string> allowed_hosts,
                                                                 runtime::Runtime& runtime);

// ---- Installation ------------------------------------------------------------------------

// Stages the downloaded manifest and module in the work folder ".download" of this version's
// component folder, verifies and compiles them there, then moves the module and then the
// manifest into place and returns the compiled component. The work folder is removed after
// every attempt that got to create it. Blocks; never on the window thread.
std::expected<std::shared_ptr<engine::VoiceComponent>, engine::VoiceComponentError> install_component(
    const std::filesystem::path& data_dir, std::string_view version, std::string_view public_key,
    std::span<const std::uint8_t> manifest, std::span<const std::uint8_t> module);

// ---- The fetch and what it needs of the application state --------------------------------

// The downloadable voice decoder's status as every window and web client sees it.
class VoiceComponentStatus {
 public:
  struct Checking {  // the launch-time load is still running
    bool operator==(const Checking&) const = default;
  };
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Fetching {
    bool operator==(const Fetching&) const = default;
  };
  struct Ready {
    std::string version;
    bool operator==(const Ready&) const = default;
  };
  struct Failed {
    std::string reason;
    bool operator==(const Failed&) const = default;
  };
  using Case = std::variant<Checking, Missing, Fetching, Ready, Failed>;

  // Checking: what the status is from launch until the installed component has been looked at.
  VoiceComponentStatus() = default;
  template <class C>
  requires std::is_constructible_v<Case, C&&> VoiceComponentStatus(C&& c) : case_(std::forward<C>(c)) {}

  const Case& value() const { return case_; }
  template <class C>
  bool is() const {
    return std::holds_alternative<C>(case_);
  }
  template <class C>
  const C* get_if() const {
    return std::get_if<C>(&case_);
  }
  // "checking", "missing", "fetching", "ready" or "failed".
  std::string_view state() const;
  bool operator==(const VoiceComponentStatus&) const = default;

 private:
  Case case_;
};

// {"state": ..., "version": ... (ready), "reason": ... (failed)}.
void write_json(json::Writer& writer, const VoiceComponentStatus& status);

// The one-permit gate that keeps fetches single-flight.
class VoiceFetchPermit {
 public:
  // Gives the permit back when it goes.
  class Held {
   public:
    explicit Held(VoiceFetchPermit& owner) : owner_(&owner) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->gate_.release();
    }

   private:
    VoiceFetchPermit* owner_;
  };
  // None when a fetch holds it; never waits.
  std::optional<Held> try_take() {
    if (!gate_.try_acquire()) return std::nullopt;
    return std::optional<Held>(std::in_place, *this);
  }

 private:
  std::binary_semaphore gate_{1};
};

// The application version and release-signing key, stored at start-up when a key is configured.
struct VoiceVerification {
  std::string version;
  std::string public_key;
};

// What the fetch needs of the application state. Every member may be called from any thread.
class VoiceFetchState {
 public:
  virtual ~VoiceFetchState() = default;
  virtual VoiceFetchPermit& voice_fetch_permit() = 0;
  virtual std::optional<VoiceVerification> voice_verification() const = 0;
  virtual std::filesystem::path data_dir() const = 0;
  // None when it could not be built at start-up.
  virtual std::shared_ptr<ComponentDistributor> voice_distributor() const = 0;
  virtual VoiceComponentStatus voice_component_status() const = 0;
  // Stores the status, wakes its waiters and notifies every window and web client.
  virtual void set_voice_component_status(VoiceComponentStatus status) = 0;
  virtual bool has_voice_decoder() const = 0;
  // Replaces the engine's voice-decoder slot; radios pick it up at their next start.
  virtual void set_voice_decoder(std::shared_ptr<engine::VoiceDecoderFactory> factory) = 0;
};

// The fetch run for the desktop command and the remote method voice_component_fetch: asks the
// distributor, downloads manifest then module, installs on the blocking pool and publishes the
// status. A fetch already under way or the launch-time load still running gives the current
// status unchanged; no release-signing key gives an error text. Every other outcome is a status.
boost::asio::awaitable<std::expected<VoiceComponentStatus, std::string>> fetch_voice_component(
    VoiceFetchState& state, runtime::Runtime& runtime);

}  // namespace zyr::app_core::voice
