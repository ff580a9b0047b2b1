/*
 * Turns a scenario into a recording. Each channel is synthesized on its own thread. render_band
 * then mixes the channels and streams the wideband bytes to a sink, and the per-channel truth is
 * collected into one GroundTruth. write_recording sends those bytes to a .cu8 file and then writes
 * the JSON sidecar beside it. The sidecar needs the sample count from the truth, so it comes only
 * after the recording has been generated and flushed.
 */
#include "testing/scenario/recording.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/json/writer.hpp"
#include "testing/scenario/air.hpp"

namespace zyr::testing::scenario {
namespace {

struct FileCloser {
  // unique_ptr calls this only for a non-null pointer.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Formats the path with the text of errno as captured right after the failing call.
std::string failure(const std::filesystem::path& path, int error_number) {
  return fmt::format("{}: {}", path.string(), std::strerror(error_number));
}

}  // namespace

std::expected<GroundTruth, std::string> generate(const Scenario& scenario, const ByteSink& sink, unsigned threads) {
  if (scenario.duration_s <= 0) return std::unexpected(std::string("the scenario has no duration"));
  // The channels are independent: build them side by side.
  std::vector<std::expected<ChannelSignal, std::string>> built(scenario.channels.size(),
                                                               std::unexpected(std::string()));
  {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < scenario.channels.size(); ++i) {
      workers.emplace_back([&, i] {
        try {
          built[i] = synthesize_channel(scenario, scenario.channels[i]);
        } catch (const std::exception& e) {
          built[i] = std::unexpected(fmt::format("{}: {}", scenario.channels[i].id, e.what()));
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }
  std::vector<ChannelSignal> channels;
  for (auto& b : built) {
    // The first failing channel in scenario order decides the error; the others are discarded.
    if (!b) return std::unexpected(std::move(b.error()));
    channels.push_back(std::move(*b));
  }

  auto rendered = render_band(scenario, channels, sink, threads);
  if (!rendered) return std::unexpected(std::move(rendered.error()));

  GroundTruth truth;
  truth.sample_rate = kSampleRate;
  truth.center_hz = scenario.center_hz;
  truth.samples = rendered->samples;
  truth.started_utc = scenario.started_utc;
  truth.clipped = rendered->clipped;
  for (ChannelSignal& ch : channels) truth.channels.push_back(std::move(ch.truth));
  return truth;
}

std::string sidecar_json(const Scenario& scenario, std::uint64_t samples) {
  json::Writer w(json::Style::pretty);
  w.begin_object();
  w.key("center_hz");
  w.f64(static_cast<double>(scenario.center_hz));
  w.key("sample_rate");
  w.f64(static_cast<double>(kSampleRate));
  w.key("samples");
  w.u64(samples);
  w.key("started_utc");
  w.string(scenario.started_utc);
  w.key("preroll_samples");
  // The recording starts at sample 0, so there is no pre-roll.
  w.u64(0);
  w.end_object();
  return w.take();
}

std::filesystem::path sidecar_path(const std::filesystem::path& cu8) {
  std::filesystem::path p = cu8;
  // "rec.cu8" becomes "rec.cu8.json"; a path without an extension also gets ".cu8.json".
  p.replace_extension("cu8.json");
  return p;
}

std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text) {
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return std::unexpected(failure(path, errno));
  // The fflush check catches write errors still held in the buffer.
  if (std::fwrite(text.data(), 1, text.size(), f.get()) != text.size() || std::fflush(f.get()) != 0) {
    return std::unexpected(failure(path, errno));
  }
  return {};
}

std::expected<GroundTruth, std::string> write_recording(const Scenario& scenario, const std::filesystem::path& cu8,
                                                        unsigned threads) {
  File f(std::fopen(cu8.c_str(), "wb"));
  if (!f) return std::unexpected(failure(cu8, errno));
  // The sink writes through `f` by reference, so it can only be used while the file is open, which
  // generate satisfies.
  const ByteSink sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, std::string> {
    if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())
      return std::unexpected(failure(cu8, errno));
    return {};
  };
  auto truth = generate(scenario, sink, threads);
  // On failure the partial .cu8 stays on disk, closed by f's destructor, and no sidecar is
  // written.
  if (!truth) return truth;
  if (std::fflush(f.get()) != 0) return std::unexpected(failure(cu8, errno));
  // Closed before the sidecar is written, so the recording is complete on disk first.
  f.reset();
  if (auto r = write_text_file(sidecar_path(cu8), sidecar_json(scenario, truth->samples)); !r) {
    return std::unexpected(r.error());
  }
  return truth;
}

}  // namespace zyr::testing::scenario
