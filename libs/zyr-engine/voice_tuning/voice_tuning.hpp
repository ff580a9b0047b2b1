#pragma once
// The shared voice tuning: the listener's voice-chain parameters and the gains learned per
// caller, kept in "voice_tuning.json", and the end-of-call step that learns a caller's gain.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "zyr-audio-dsp/params.hpp"
#include "zyr-engine/voice/tuning.hpp"

namespace zyr::engine::voice_tuning {

using audio_dsp::Params;

// Learned gain in dB per caller number, ascending by caller; every value lies in -12..36.
using CallerGains = std::map<std::uint16_t, float>;

inline constexpr std::string_view LOG_TARGET = "zyr_engine::voice_tuning";
inline constexpr std::string_view FILE_NAME = "voice_tuning.json";

// Limits of a stored gain, and the speech a call needs before it teaches one.
inline constexpr float MIN_CALLER_GAIN_DB = -12.0f;
inline constexpr float MAX_CALLER_GAIN_DB = 36.0f;
inline constexpr float MIN_SPEECH_MS = 500.0f;
// Zero samples that push the chain's delayed tail out at call end.
inline constexpr std::size_t FLUSH_SAMPLES = 256;

// The tuning file inside the per-user data folder.
std::filesystem::path file_path(const std::filesystem::path& data_dir);

// The exact text of the tuning file for this state (indented, ASCII, no final newline).
std::string to_json(const Params& params, const CallerGains& caller_gains);

// Built once at start-up and shared by the application state and every radio's recorder;
// every member may be used from any thread.
class VoiceTuning final : public engine::VoiceTuning {
  struct Token {
    explicit Token() = default;
  };

 public:
  // Exclusive access to the parameters and the caller gains; the tuning lock is held for the
  // guard's life, so a change and the save that records it cannot interleave with another.
  class Locked {
   public:
    // Kept sanitized by whoever stores into it.
    Params& params() { return owner_->params_; }
    CallerGains& caller_gains() { return owner_->caller_gains_; }
    const std::optional<std::filesystem::path>& path() const { return owner_->path_; }
    // Counts one replacement of the parameters by different ones; the recorders re-apply
    // the parameters to their chains when they see the count move.
    void increase_params_version() { owner_->params_version_.fetch_add(1); }

   private:
    friend class VoiceTuning;
    explicit Locked(VoiceTuning& owner) : owner_(&owner), lock_(owner.mu_) {}
    VoiceTuning* owner_;
    std::unique_lock<std::mutex> lock_;
  };

  // Reads the file at `path` (none: defaults, in memory only). Never fails: a missing file
  // gives the defaults quietly, any other problem logs a warning and gives the defaults.
  static std::shared_ptr<VoiceTuning> load(std::optional<std::filesystem::path> path);
  // Writes the file for this state (none: nothing, success). The caller holds the tuning
  // lock and passes the state it is about to keep. Error: "{path}: {description}".
  static std::expected<void, std::string> save(const std::optional<std::filesystem::path>& path,
                                               const Params& params, const CallerGains& caller_gains);

  VoiceTuning(Token, std::optional<std::filesystem::path> path, Params params, CallerGains caller_gains);

  Locked lock() { return Locked(*this); }
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::uint64_t params_version() const { return params_version_.load(); }
  void set_bypass(bool on) { bypass_.store(on); }

  // Stores what one finished call taught for `caller` (clamped, averaged with an earlier
  // value) and saves the file; a failed save is logged and the gain kept in memory. A value
  // that is not finite teaches nothing.
  void learn_gain(std::uint16_t caller, float gain_db);

  std::uint64_t change_counter() const override { return params_version(); }
  bool bypass() const override { return bypass_.load(); }
  Params params() const override;
  std::optional<float> caller_gain(std::optional<std::uint16_t> caller) const override;
  void finish_call(Recorder& recorder, std::string_view channel_id) override;

 private:
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  Params params_;
  CallerGains caller_gains_;
  std::atomic<std::uint64_t> params_version_{0};
  std::atomic<bool> bypass_{false};
};

}  // namespace zyr::engine::voice_tuning
