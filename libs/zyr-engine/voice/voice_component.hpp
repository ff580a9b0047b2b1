#pragma once
// The compiled voice component (its own runtime engine, the prepared module and a pool of
// idle instances) and the decoders it gives every T102 call through the guest interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wasm/wasm.hpp"
#include "zyr-engine/voice/component_error.hpp"
#include "zyr-engine/voice/decoder.hpp"
#include "zyr-engine/voice/package.hpp"

namespace zyr::engine {

// Address space set aside for each linear memory of the component (the runtime's default
// is 4 GiB): many idle instances must fit in the process.
inline constexpr std::uint64_t COMPONENT_MEMORY_RESERVATION = std::uint64_t(64) << 20;
// Most samples one guest call may hand back.
inline constexpr std::int32_t MAX_PCM_SAMPLES = 655360;
// Instructions one guest call may run before it traps. A signed module can still hang: a
// frame of a guest shaped like speech synthesis costs about 170 thousand, a lost-word call
// for a whole two-second gap about 17 million; a call that loops ends in well under a second.
inline constexpr std::uint64_t COMPONENT_CALL_INSTRUCTIONS = 500'000'000;
// The most linear memory an instance may grow to; decoding needs a few megabytes at most.
inline constexpr std::uint64_t COMPONENT_MEMORY_LIMIT = std::uint64_t(256) << 20;

// What the guest may spend; a call over either bound traps like any other failing call.
struct GuestBounds {
  std::uint64_t instructions_per_call = COMPONENT_CALL_INSTRUCTIONS;
  std::uint64_t memory_bytes = COMPONENT_MEMORY_LIMIT;
};

// One instance of the module, used by at most one decoder at a time. The store owns the
// instance and its memory; the handles below stay valid while it lives.
struct ComponentInstance {
  wasm::Store store;
  wasm::Memory memory;
  std::uint32_t input_ptr;  // the 8-byte input buffer the guest allocated
  wasm::TypedFunc<std::uint32_t(std::int32_t)> voice_decoder_new;
  wasm::TypedFunc<std::int32_t(std::uint32_t, std::uint32_t, std::int32_t, std::int32_t, std::int32_t, std::uint32_t)>
      voice_decode_word;
  wasm::TypedFunc<std::int32_t(std::uint32_t, std::uint32_t)> voice_decode_lost;
  wasm::TypedFunc<std::uint32_t(std::uint32_t)> voice_pcm_ptr;
  wasm::TypedFunc<void(std::uint32_t)> voice_decoder_free;
};

// Shared by the factory and every decoder made from it; lives until the last of them goes,
// even after a newer component has replaced it. Usable from several threads at once.
class VoiceComponent {
 public:
  // Compiles verified module bytes (borrowed for the call) on the calling thread: a new
  // engine with `bounds` on every guest call, no imports allowed, and one instance made and
  // left idle in the pool. Errors of the runtime are LoadFailed; those of the first instance
  // (a start or version call that never ends among them) are passed on unchanged.
  static std::expected<std::shared_ptr<VoiceComponent>, VoiceComponentError> compile(
      std::span<const std::uint8_t> bytes, GuestBounds bounds = {});

  // A new instance with its exports looked up, its ABI version checked and its input
  // buffer allocated: AbiMismatch or LoadFailed otherwise.
  std::expected<std::unique_ptr<ComponentInstance>, VoiceComponentError> instantiate() const;

  // The most recently returned idle instance, or none. The pool lock is held for nothing else.
  std::unique_ptr<ComponentInstance> take_idle();
  void return_idle(std::unique_ptr<ComponentInstance> instance);
  // How many idle instances the pool holds.
  std::size_t idle_instances() const;

  VoiceComponent(const VoiceComponent&) = delete;
  VoiceComponent& operator=(const VoiceComponent&) = delete;

 private:
  VoiceComponent(wasm::Engine engine, wasm::InstancePre prepared);

  wasm::Engine engine_;
  wasm::InstancePre prepared_;
  mutable std::mutex pool_mutex_;
  std::vector<std::unique_ptr<ComponentInstance>> pool_;  // last in, first out
};

// One call's decoder over an instance of the component. Without an instance (creation
// failed, or a guest call failed) it is silent: no guest calls, no samples.
class ComponentDecoder final : public VoiceDecoder {
 public:
  ComponentDecoder(std::shared_ptr<VoiceComponent> component, std::unique_ptr<ComponentInstance> instance,
                   std::uint32_t handle);
  // Ends the guest decoder and gives a cleanly ended instance back to the pool.
  ~ComponentDecoder() override;
  ComponentDecoder(const ComponentDecoder&) = delete;
  ComponentDecoder& operator=(const ComponentDecoder&) = delete;

  Pcm decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                  std::optional<std::uint8_t> key_number, std::uint32_t corrected_errors) override;
  Pcm decode_lost(std::size_t count) override;

  bool is_silent() const { return instance_ == nullptr; }

 private:
  // The samples a guest call announced with `count`, copied out of guest memory.
  std::expected<Pcm, std::string> read_pcm(std::int32_t count);
  // Logs the failure, drops the instance (not back to the pool) and goes silent.
  Pcm fail(const std::string& text);

  std::shared_ptr<VoiceComponent> component_;
  std::unique_ptr<ComponentInstance> instance_;
  std::uint32_t handle_;
};

// The factory the engine's voice-decoder slot holds: one shared reference to a component.
class ComponentFactory final : public VoiceDecoderFactory {
 public:
  explicit ComponentFactory(std::shared_ptr<VoiceComponent> component) : component_(std::move(component)) {}
  // Takes an idle instance (or makes one) and starts a guest decoder on it; when that
  // fails, logs why and returns a silent decoder.
  std::unique_ptr<VoiceDecoder> new_decoder() override;
  const std::shared_ptr<VoiceComponent>& component() const { return component_; }

 private:
  std::shared_ptr<VoiceComponent> component_;
};

}  // namespace zyr::engine
