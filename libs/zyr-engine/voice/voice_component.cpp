// Compiling the voice component, its pool of instances and the decoders it gives each call.

#include "zyr-engine/voice/voice_component.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/log/log.hpp"

namespace zyr::engine {
namespace {

using E = VoiceComponentError;

// The rate argument of every new guest decoder (8000 Hz output).
constexpr std::int32_t kGuestRate = 1;
// Size of the guest buffer that receives each voice word: one byte per 8 bits of the 64-bit word.
constexpr std::uint32_t kInputBytes = 8;

// Any runtime error during loading is reported as LoadFailed carrying the runtime's text.
E load_failed(const wasm::Error& error) { return E::LoadFailed{error.text()}; }

}  // namespace

// ---- VoiceComponent -----------------------------------------------------------------------------

VoiceComponent::VoiceComponent(wasm::Engine engine, wasm::InstancePre prepared)
    : engine_(std::move(engine)), prepared_(std::move(prepared)) {}

// The steps run in order because each depends on the last. The engine carries the bounds, the
// module and prepared instance belong to that engine, and a first instance is made before
// returning. A wrong ABI version or a missing export therefore fails here rather than on a call's
// first word.
std::expected<std::shared_ptr<VoiceComponent>, VoiceComponentError> VoiceComponent::compile(
    std::span<const std::uint8_t> bytes, GuestBounds bounds) {
  // The reservation and the two bounds depart from the runtime's defaults; the guest stack
  // bounds and the feature set stay as the runtime has them.
  wasm::Config config;
  config.memory_reservation = COMPONENT_MEMORY_RESERVATION;
  config.max_instructions_per_call = bounds.instructions_per_call;
  config.max_memory_bytes = bounds.memory_bytes;
  auto engine = wasm::Engine::create(config);
  if (!engine) return std::unexpected(load_failed(engine.error()));
  auto module = wasm::Module::compile(*engine, bytes);
  if (!module) return std::unexpected(load_failed(module.error()));
  // Nothing is defined, so any import is refused: the guest brings its own memory.
  const wasm::Linker linker(*engine);
  auto prepared = linker.instantiate_pre(*module);
  if (!prepared) return std::unexpected(load_failed(prepared.error()));

  // The constructor is private, so std::make_shared cannot reach it; the shared_ptr is built from
  // new instead.
  std::shared_ptr<VoiceComponent> component(new VoiceComponent(std::move(*engine), std::move(*prepared)));
  auto first = component->instantiate();
  if (!first) return std::unexpected(std::move(first.error()));
  // The probe instance is kept idle, so the pool starts with one instance and the first decoder
  // needs no instantiation.
  component->return_idle(std::move(*first));
  return component;
}

std::expected<std::unique_ptr<ComponentInstance>, VoiceComponentError> VoiceComponent::instantiate() const {
  // Each instance gets its own store from the shared engine. The store then moves into the
  // ComponentInstance, which owns it from then on.
  wasm::Store store(engine_);
  auto instance = prepared_.instantiate(store);
  if (!instance) return std::unexpected(load_failed(instance.error()));

  auto abi_version = instance->get_typed_func<std::uint32_t()>("abi_version");
  if (!abi_version) return std::unexpected(load_failed(abi_version.error()));
  auto abi = abi_version->call();
  if (!abi) return std::unexpected(load_failed(abi.error()));
  // The version is checked before the other exports are looked up, so a module of another ABI
  // reports AbiMismatch rather than a missing-export LoadFailed.
  if (*abi != COMPONENT_ABI_VERSION) return std::unexpected(E::AbiMismatch{*abi, COMPONENT_ABI_VERSION});

  auto memory = instance->get_memory("memory");
  if (!memory) return std::unexpected(E::LoadFailed{"memory を輸出していません"});

  auto alloc = instance->get_typed_func<std::uint32_t(std::uint32_t)>("alloc");
  if (!alloc) return std::unexpected(load_failed(alloc.error()));
  // The input buffer is allocated once per instance and reused for every word of every decoder
  // that later runs on it. An address of zero is refused as the guest's null.
  auto input_ptr = alloc->call(kInputBytes);
  if (!input_ptr) return std::unexpected(load_failed(input_ptr.error()));
  if (*input_ptr == 0) return std::unexpected(E::LoadFailed{"alloc が null を返しました"});

  // All exports are resolved now with their exact signatures, so a missing or wrongly typed one
  // fails instantiation instead of surfacing in the middle of a call.
  auto decoder_new = instance->get_typed_func<std::uint32_t(std::int32_t)>("voice_decoder_new");
  if (!decoder_new) return std::unexpected(load_failed(decoder_new.error()));
  auto decode_word = instance->get_typed_func<std::int32_t(std::uint32_t, std::uint32_t, std::int32_t, std::int32_t,
                                                           std::int32_t, std::uint32_t)>("voice_decode_word");
  if (!decode_word) return std::unexpected(load_failed(decode_word.error()));
  auto decode_lost = instance->get_typed_func<std::int32_t(std::uint32_t, std::uint32_t)>("voice_decode_lost");
  if (!decode_lost) return std::unexpected(load_failed(decode_lost.error()));
  auto pcm_ptr = instance->get_typed_func<std::uint32_t(std::uint32_t)>("voice_pcm_ptr");
  if (!pcm_ptr) return std::unexpected(load_failed(pcm_ptr.error()));
  auto decoder_free = instance->get_typed_func<void(std::uint32_t)>("voice_decoder_free");
  if (!decoder_free) return std::unexpected(load_failed(decoder_free.error()));

  return std::unique_ptr<ComponentInstance>(new ComponentInstance{std::move(store), *memory, *input_ptr,
                                                                  std::move(*decoder_new), std::move(*decode_word),
                                                                  std::move(*decode_lost), std::move(*pcm_ptr),
                                                                  std::move(*decoder_free)});
}

// The last instance pushed is taken first. An empty pool gives null, and the caller then
// instantiates.
std::unique_ptr<ComponentInstance> VoiceComponent::take_idle() {
  std::lock_guard lock(pool_mutex_);
  if (pool_.empty()) return nullptr;
  auto instance = std::move(pool_.back());
  pool_.pop_back();
  return instance;
}

void VoiceComponent::return_idle(std::unique_ptr<ComponentInstance> instance) {
  std::lock_guard lock(pool_mutex_);
  pool_.push_back(std::move(instance));
}

std::size_t VoiceComponent::idle_instances() const {
  std::lock_guard lock(pool_mutex_);
  return pool_.size();
}

// ---- ComponentFactory ---------------------------------------------------------------------------

std::unique_ptr<VoiceDecoder> ComponentFactory::new_decoder() {
  // Every failure path still returns a decoder, a silent one without an instance, so the caller
  // always gets an object; the reason goes to the warning log.
  const auto silent = [this](const std::string& reason) -> std::unique_ptr<VoiceDecoder> {
    log::warn(VOICE_COMPONENT_LOG_TARGET, "追加ファイルを使えない（この通話は音声なし）: {}", reason);
    return std::make_unique<ComponentDecoder>(component_, nullptr, 0);
  };
  // Only take_idle holds the pool lock, and instantiation runs outside it, so concurrent calls can
  // each build their own instance.
  auto instance = component_->take_idle();
  if (!instance) {
    auto made = component_->instantiate();
    if (!made) return silent(made.error().text());
    instance = std::move(*made);
  }
  // A refused or trapping start leaves the instance in an unknown state: it is dropped.
  auto handle = instance->voice_decoder_new.call(kGuestRate);
  if (!handle) return silent(handle.error().text());
  // A handle of zero counts as refusal, for example a guest that does not accept kGuestRate. The
  // instance is destroyed with the local pointer, never pooled.
  if (*handle == 0) return silent("合成器を作れない（rate を受けない）");
  return std::make_unique<ComponentDecoder>(component_, std::move(instance), *handle);
}

// ---- ComponentDecoder ---------------------------------------------------------------------------

ComponentDecoder::ComponentDecoder(std::shared_ptr<VoiceComponent> component,
                                   std::unique_ptr<ComponentInstance> instance, std::uint32_t handle)
    : component_(std::move(component)), instance_(std::move(instance)), handle_(handle) {}

// An instance returns to the pool only after voice_decoder_free returns normally. A silent decoder
// has nothing to free.
ComponentDecoder::~ComponentDecoder() {
  if (!instance_) return;
  auto ended = instance_->voice_decoder_free.call(handle_);
  if (!ended) return;  // a trapping end is dropped silently, and so is the instance
  try {
    // return_idle can throw when the vector cannot grow. A destructor must not let that escape, so
    // the instance is destroyed instead.
    component_->return_idle(std::move(instance_));
  } catch (...) {
    // Could not grow the pool: the instance is simply destroyed.
  }
}

Pcm ComponentDecoder::fail(const std::string& text) {
  log::warn(VOICE_COMPONENT_LOG_TARGET,
            "追加ファイルの処理が止まった（この通話の音声を止め、次の通話は新しいインスタンスで始める）: {}", text);
  // Once the instance is dropped, every later call on this decoder returns empty, and the
  // destructor cannot pool an instance left in an unknown state.
  instance_.reset();
  return {};
}

Pcm ComponentDecoder::decode_word(std::uint64_t word, std::uint8_t phase, std::optional<std::uint8_t> cipher_mode,
                                  std::optional<std::uint8_t> key_number, std::uint32_t corrected_errors) {
  if (!instance_) return {};
  std::array<std::uint8_t, kInputBytes> input;
  // The word is stored little-endian whatever the host order: byte 0 holds bits 0 to 7 and byte 7
  // holds bits 56 to 63.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = std::uint8_t(word >> (8 * i));
  // A failed memory write is handled like a trap and silences the decoder.
  if (auto stored = instance_->memory.write(instance_->input_ptr, input); !stored) return fail(stored.error().text());
  // An absent cipher mode or key number reaches the guest as -1; present values 0 to 255 pass
  // unchanged.
  auto count = instance_->voice_decode_word.call(handle_, instance_->input_ptr, std::int32_t(phase),
                                                 cipher_mode ? std::int32_t(*cipher_mode) : -1,
                                                 key_number ? std::int32_t(*key_number) : -1, corrected_errors);
  if (!count) return fail(count.error().text());
  auto pcm = read_pcm(*count);
  if (!pcm) return fail(pcm.error());
  return std::move(*pcm);
}

Pcm ComponentDecoder::decode_lost(std::size_t count) {
  if (!instance_) return {};
  // The guest takes a 32-bit count, so larger gaps are clamped to 4294967295 rather than
  // truncated. Without the clamp, a 64-bit count of 2^32 + 5 would become 5.
  const auto missing =
      std::uint32_t(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
  auto produced = instance_->voice_decode_lost.call(handle_, missing);
  if (!produced) return fail(produced.error().text());
  auto pcm = read_pcm(*produced);
  if (!pcm) return fail(pcm.error());
  return std::move(*pcm);
}

std::expected<Pcm, std::string> ComponentDecoder::read_pcm(std::int32_t count) {
  // A negative count is a failure reported by the guest. Zero returns no samples without asking
  // for the pointer, and counts above MAX_PCM_SAMPLES are refused before any memory is touched.
  if (count < 0) return std::unexpected(fmt::format("合成が失敗を返した（{}）", count));
  if (count == 0) return Pcm{};
  if (count > MAX_PCM_SAMPLES) return std::unexpected(fmt::format("PCM のサンプル数が多すぎる（{}）", count));
  auto address = instance_->voice_pcm_ptr.call(handle_);
  if (!address) return std::unexpected(address.error().text());
  if (*address == 0) return std::unexpected(std::string("PCM の場所が null"));
  // With count at most 655360, bytes is at most 1310720. The sum with the address is taken in 64
  // bits so it cannot wrap. For example, address 1000 with count 160 needs a data size of at least
  // 1320.
  const std::uint64_t bytes = 2 * std::uint64_t(count);
  if (std::uint64_t(*address) + bytes > instance_->memory.data_size()) {
    return std::unexpected(fmt::format("PCM の場所がメモリの外（{} から {} サンプル）", *address, count));
  }
  Pcm pcm(static_cast<std::size_t>(count));
  // The guest bytes are copied straight into the vector's storage.
  const std::span<std::uint8_t> raw(reinterpret_cast<std::uint8_t*>(pcm.data()), bytes);
  if (auto copied = instance_->memory.read(*address, raw); !copied) return std::unexpected(copied.error().text());
  // Guest samples are little-endian.
  if constexpr (std::endian::native != std::endian::little) {
    // On a big-endian host each sample is byte-swapped after the copy; on little-endian hosts this
    // loop is not compiled.
    for (auto& s : pcm) s = std::int16_t(std::byteswap(std::uint16_t(s)));
  }
  return pcm;
}

}  // namespace zyr::engine
