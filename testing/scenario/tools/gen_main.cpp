// zyr-gen-recording: writes a generated .cu8 recording with its sidecar and, on request, its
// ground truth as JSON. Test tool; the same arguments always give the same files.

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "testing/scenario/recording.hpp"

namespace {

// Printed to stdout for --help and to stderr, after the problem, for every argument error.
constexpr std::string_view kUsage =
    "usage: zyr-gen-recording [--scenario demo|short] [--truth FILE] [--threads N] OUT.cu8\n"
    "  writes OUT.cu8 (2048000 Hz, unsigned 8-bit I/Q) and OUT.cu8.json (its sidecar);\n"
    "  --truth also writes what the recording carries (channels, calls, names, timing).\n";

// Returns 2 so that main can `return usage(...)` directly; exit code 2 marks bad arguments, and 1
// is kept for a failed write.
int usage(std::string_view problem) {
  if (!problem.empty()) fmt::print(stderr, "zyr-gen-recording: {}\n", problem);
  fmt::print(stderr, "{}", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zyr::testing::scenario;
  std::string scenario_name = "demo";
  std::filesystem::path out;
  std::filesystem::path truth_path;
  unsigned threads = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i past the option's value only when one follows, so a trailing "--truth" yields
    // nullptr and reports its own missing value.
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--scenario") {
      const char* v = value();
      if (!v) return usage("--scenario needs a name");
      scenario_name = v;
    } else if (arg == "--truth") {
      const char* v = value();
      if (!v) return usage("--truth needs a file");
      truth_path = v;
    } else if (arg == "--threads") {
      const char* v = value();
      if (!v) return usage("--threads needs a number");
      char* end = nullptr;
      const unsigned long n = std::strtoul(v, &end, 10);
      // The end check rejects trailing text such as "4x"; "-1" wraps to a huge unsigned value and
      // fails the range test. 0 leaves the thread count to render_band.
      if (*end != '\0' || n > 64) return usage("--threads takes 0 to 64");
      threads = static_cast<unsigned>(n);
    } else if (arg == "--help" || arg == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    } else if (arg.starts_with("-")) {
      return usage(fmt::format("unknown option {}", arg));
    } else if (out.empty()) {
      out = arg;
    } else {
      return usage("only one output file");
    }
  }
  if (out.empty()) return usage("no output file");

  Scenario scenario;
  if (scenario_name == "demo") {
    scenario = demo_scenario();
  } else if (scenario_name == "short") {
    scenario = short_scenario();
  } else {
    return usage(fmt::format("unknown scenario {}", scenario_name));
  }

  // On failure the error text is printed and the exit code is 1; the truth file is only written
  // after the recording succeeds.
  const auto truth = write_recording(scenario, out, threads);
  if (!truth) {
    fmt::print(stderr, "zyr-gen-recording: {}\n", truth.error());
    return 1;
  }
  if (!truth_path.empty()) {
    if (auto r = write_text_file(truth_path, truth_json(*truth)); !r) {
      fmt::print(stderr, "zyr-gen-recording: {}\n", r.error());
      return 1;
    }
  }

  // Duration is samples / rate, e.g. 4096000 samples at 2048000 Hz prints "2.0 s".
  fmt::print("{}: {} samples at {} Hz around {} Hz ({:.1f} s), sidecar {}\n", out.string(), truth->samples,
             truth->sample_rate, truth->center_hz, static_cast<double>(truth->samples) / truth->sample_rate,
             sidecar_path(out).string());
  // {:+} always shows the offset's sign, e.g. "+25000" or "-12500".
  for (const TruthChannel& ch : truth->channels) {
    fmt::print("  {} {} {} Hz ({:+} Hz) {}: {} calls\n", ch.id, ch.standard, ch.freq_hz, ch.offset_hz, ch.kind,
               ch.calls.size());
  }
  if (!truth_path.empty()) fmt::print("ground truth: {}\n", truth_path.string());
  return 0;
}
