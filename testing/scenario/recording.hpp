#pragma once
// Generating a scenario's recording: the .cu8 file with the sidecar the replay reads, and the
// ground truth of what it carries. Deterministic: the same scenario gives the same bytes.

#include <expected>
#include <filesystem>
#include <string>

#include "testing/scenario/scenario.hpp"
#include "testing/scenario/truth.hpp"
#include "testing/scenario/wideband.hpp"

namespace zyr::testing::scenario {

// Builds every channel and streams the recording's bytes to `sink`; returns the truth.
std::expected<GroundTruth, std::string> generate(const Scenario& scenario, const ByteSink& sink, unsigned threads = 0);

// The sidecar of the scenario's recording: centre, rate, sample count, start stamp, no pre-roll.
std::string sidecar_json(const Scenario& scenario, std::uint64_t samples);

// The sidecar beside a recording, under the name the replay tries first (rec.cu8 → rec.cu8.json).
std::filesystem::path sidecar_path(const std::filesystem::path& cu8);

// Writes the recording to `cu8` and its sidecar beside it; returns the truth.
std::expected<GroundTruth, std::string> write_recording(const Scenario& scenario, const std::filesystem::path& cu8,
                                                        unsigned threads = 0);

// Writes `text` to `path`, replacing what was there.
std::expected<void, std::string> write_text_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zyr::testing::scenario
