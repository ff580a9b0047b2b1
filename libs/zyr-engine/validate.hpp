#pragma once
// The whole-configuration check run before a configuration is applied or saved: every issue
// found, in a fixed order, so the front ends can show them all at once.

#include <string_view>
#include <vector>

#include "zyr-engine/config.hpp"
#include "zyr-engine/config/records.hpp"
#include "zyr-engine/preset/preset.hpp"

namespace zyr::engine {

// Every issue of `config` against `presets`; an empty list means the configuration is usable.
// Pure: no locks, no I/O, no logging.
ConfigErrors validate_config(const AppConfig& config, const std::vector<Preset>& presets);

// A host is usable when it is not empty and holds no Unicode white space (not trimmed first).
bool host_acceptable(std::string_view host);

// A path the configuration may hold: absolute and without a NUL (which would end it early for
// the system, so the folder or file used would not be the one shown).
bool path_acceptable(std::string_view path);

// The input rates the engine runs at: 256000, 1024000, 1536000 and 2048000 samples a second
// (exactly; a fraction is none of them).
bool sample_rate_supported(double rate);

}  // namespace zyr::engine
