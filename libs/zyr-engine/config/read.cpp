// Readers of the configuration records: the object form, the positional form and the tagged
// forms, every refusal text taken from the reading kit.

#include <array>
#include <string_view>

#include "platform/json/read.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::engine {
namespace {

using json::Field;
using json::Positions;
using json::Presence;
using json::Status;
using json::Value;

// Required fields must appear in the input; defaulted ones may be absent, leaving whatever value
// the record held before reading.
constexpr Presence kRequired = Presence::required;
constexpr Presence kDefaulted = Presence::defaulted;

// In variant index order: "auto" is 0 and "manual_db" is 1, matching RtlGain's alternatives.
constexpr std::array<std::string_view, 2> kRtlGainTags{"auto", "manual_db"};
// Same order as GainConfig's variant, so "none" maps to 5 and reaches the default branch of the
// switch.
constexpr std::array<std::string_view, 6> kGainTags{"rtl_sdr", "hack_rf", "airspy",
                                                    "soapy",   "spy_server", "none"};
// Same order as DeviceSelector's variant: "cu8" is 3 and "spy_server" is 6, which falls to the
// default branch.
constexpr std::array<std::string_view, 7> kDeviceTags{"rtl_sdr", "hack_rf", "airspy",    "cu8",
                                                      "soapy",   "rtl_tcp", "spy_server"};

// The record that `make` builds once `status` (computed first, whatever the argument order)
// has succeeded.
template <class F>
auto done(Status status, F make) -> ReadResult<decltype(make())> {
  // On failure the refusal text is moved out and make is never called, so no half-read record is
  // returned.
  if (!status) return std::unexpected(std::move(status.error()));
  // make usually captures by reference the local record the field readers filled while status was
  // computed, which is why it runs only now.
  return make();
}

// A variant's members from the held members of its object, or from the elements after the tag.
Status read_variant(const std::vector<json::Member>* members, std::span<const Value> elements,
                    std::span<const Field> fields, std::string_view name) {
  // Object form: the members left after the tag are matched by name.
  if (members != nullptr) return json::read_members(*members, fields);
  // Array form: the elements after the tag are matched by position, and the phrase names the
  // variant and its field count for error texts.
  return json::read_elements(elements, fields, Positions{json::variant_phrase(name, fields.size()), true});
}

// The 32-bit floats of the configuration refuse values beyond the 32-bit range: such a value
// would be held as infinity, saved as null and make the saved configuration unreadable.
constexpr auto read_f32 = json::read_f32_finite;

ReadResult<std::pair<float, float>> read_waterfall(const Value& v) {
  constexpr std::string_view kPair = "a tuple of size 2";
  // An object, number or anything else that is not an array is refused with the expected-shape
  // phrase.
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kPair));
  const auto& a = v.get_ref<const Value::array_t&>();
  float bounds[2];
  // The bounds are read in turn, so [-90] fails at index 1 as too short and [-90, "x"] fails on
  // the element before any extras are checked.
  for (std::size_t i = 0; i < 2; ++i) {
    if (i >= a.size()) return std::unexpected(json::invalid_length(i, kPair));
    auto x = read_f32(a[i]);
    if (!x) return std::unexpected(std::move(x.error()));
    bounds[i] = *x;
  }
  // Extras are reported only once both bounds have been read, with the whole length: [-90, -30, 0]
  // gives length 3.
  if (a.size() > 2) return std::unexpected(json::invalid_length(a.size(), json::kFewerElements));
  return std::pair{bounds[0], bounds[1]};
}

}  // namespace

// ---- RtlGain -----------------------------------------------------------------------------

ReadResult<std::size_t> RtlGain::read_tag(const Value& v) {
  return json::read_variant_tag_or_index(v, kRtlGainTags);
}

ReadResult<RtlGain> RtlGain::deserialize(const Value& v) {
  const bool object = v.is_object();
  if (!object && !v.is_array()) {
    return std::unexpected(json::invalid_type(v, "internally tagged enum RtlGain"));
  }
  std::size_t variant;
  std::vector<json::Member> members;
  std::span<const Value> elements;
  if (object) {
    // Splits off the "mode" member into a variant index; the other members are moved into a local
    // so they outlive split.
    auto split = json::split_tagged_object(v, "mode", read_tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    members = std::move(split->rest);
  } else {
    // rest views the elements of v after the tag, so elements stays valid only as long as v.
    auto split = json::split_tagged_array(v, "mode", read_tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    elements = split->rest;
  }
  // Null in the array form, which makes read_variant match by position instead of by name.
  const auto* held = object ? &members : nullptr;
  // read_tag yields only 0 or 1 from the two tags, so any other index here is ManualDb.
  if (variant == 0) {
    return done(read_variant(held, elements, {}, "RtlGain::Auto"), [&] { return RtlGain{Auto{}}; });
  }
  ManualDb m;
  // db is required and must be a finite 32-bit float; it is written into m, which the make lambda
  // then wraps.
  const Field fields[] = {json::field("db", kRequired, m.db, read_f32)};
  return done(read_variant(held, elements, fields, "RtlGain::ManualDb"), [&] { return RtlGain{m}; });
}

// ---- GainConfig --------------------------------------------------------------------------

ReadResult<std::size_t> GainConfig::read_tag(const Value& v) {
  // Uses read_variant_tag, not the tag-or-index reader RtlGain uses.
  return json::read_variant_tag(v, kGainTags);
}

ReadResult<GainConfig> GainConfig::deserialize(const Value& v) {
  const bool object = v.is_object();
  if (!object && !v.is_array()) {
    return std::unexpected(json::invalid_type(v, "internally tagged enum GainConfig"));
  }
  std::size_t variant;
  std::vector<json::Member> members;
  std::span<const Value> elements;
  if (object) {
    // The tag member here is "type", unlike RtlGain's "mode".
    auto split = json::split_tagged_object(v, "type", read_tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    members = std::move(split->rest);
  } else {
    auto split = json::split_tagged_array(v, "type", read_tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    elements = split->rest;
  }
  const auto* held = object ? &members : nullptr;
  switch (variant) {
    case 0: {
      RtlSdr g;
      // gain is read by RtlGain's own reader, so the nested value carries its own "mode" tag.
      const Field fields[] = {
          json::field("gain", kRequired, g.gain, RtlGain::deserialize),
          json::field("bias_t", kRequired, g.bias_t, json::read_bool),
          json::field("direct_sampling", kRequired, g.direct_sampling, json::read_bool),
      };
      return done(read_variant(held, elements, fields, "GainConfig::RtlSdr"), [&] { return GainConfig{g}; });
    }
    case 1: {
      HackRf g;
      const Field fields[] = {
          json::field("amp", kRequired, g.amp, json::read_bool),
          json::field("lna_db", kRequired, g.lna_db, json::read_u8),
          json::field("vga_db", kRequired, g.vga_db, json::read_u8),
          json::field("bias_t", kRequired, g.bias_t, json::read_bool),
      };
      return done(read_variant(held, elements, fields, "GainConfig::HackRf"), [&] { return GainConfig{g}; });
    }
    case 2: {
      // The array form is refused outright for Airspy, with the kit's wrong-type text naming a
      // sequence.
      if (!object) {
        return std::unexpected(json::invalid_type_phrase("sequence", "struct variant GainConfig::Airspy"));
      }
      // "bias_t" and its absence are reported before any of the flattened stage settings.
      Airspy g;
      const Field outer[] = {json::field("bias_t", kRequired, g.bias_t, json::read_bool)};
      // Only bias_t is read from the members first, so its absence or wrong type is returned
      // before any stage error.
      if (auto s = json::read_members(members, outer); !s) return std::unexpected(std::move(s.error()));
      // The stage settings are read from the same member list, since in JSON they stand flat
      // beside "type" and "bias_t".
      const Field stages[] = {
          json::field("lna", kRequired, g.gain.lna, json::read_u8),
          json::field("mixer", kRequired, g.gain.mixer, json::read_u8),
          json::field("vga", kRequired, g.gain.vga, json::read_u8),
          json::field("lna_agc", kRequired, g.gain.lna_agc, json::read_bool),
          json::field("mixer_agc", kRequired, g.gain.mixer_agc, json::read_bool),
      };
      return done(json::read_members(members, stages), [&] { return GainConfig{g}; });
    }
    case 3: {
      Soapy g;
      // Every field is defaulted, so {"type": "soapy"} gives agc false, no gain elements and
      // bias_t false.
      const Field fields[] = {
          json::field("agc", kDefaulted, g.agc, json::read_bool),
          json::field("elements", kDefaulted, g.elements, json::read_f64_map),
          json::field("bias_t", kDefaulted, g.bias_t, json::read_bool),
      };
      return done(read_variant(held, elements, fields, "GainConfig::Soapy"), [&] { return GainConfig{g}; });
    }
    case 4: {
      SpyServer g;
      // The gain step must fit an unsigned 32-bit number.
      const Field fields[] = {json::field("gain", kRequired, g.gain, json::read_u32)};
      return done(read_variant(held, elements, fields, "GainConfig::SpyServer"), [&] { return GainConfig{g}; });
    }
    default:
      // Index 5, "none", carries no fields, so only an empty remainder is read.
      return done(read_variant(held, elements, {}, "GainConfig::None"), [&] { return GainConfig{None{}}; });
  }
}

// ---- DeviceSelector ----------------------------------------------------------------------

ReadResult<DeviceSelector> DeviceSelector::deserialize(const Value& v) {
  const bool object = v.is_object();
  if (!object && !v.is_array()) {
    return std::unexpected(json::invalid_type(v, "internally tagged enum DeviceSelector"));
  }
  // The device tags are read by name only, through a local reader over kDeviceTags.
  const json::TagReader tag = [](const Value& t) { return json::read_variant_tag(t, kDeviceTags); };
  std::size_t variant;
  std::vector<json::Member> members;
  std::span<const Value> elements;
  if (object) {
    auto split = json::split_tagged_object(v, "type", tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    members = std::move(split->rest);
  } else {
    auto split = json::split_tagged_array(v, "type", tag);
    if (!split) return std::unexpected(std::move(split.error()));
    variant = split->variant;
    elements = split->rest;
  }
  const auto* held = object ? &members : nullptr;
  // The three inputs named by a serial alone.
  const auto serial_only = [&]<class T>(T d, std::string_view name) -> ReadResult<DeviceSelector> {
    const Field fields[] = {json::field("serial", kRequired, d.serial, json::read_string)};
    return done(read_variant(held, elements, fields, name), [&] { return DeviceSelector{d}; });
  };
  switch (variant) {
    case 0:
      return serial_only(RtlSdr{}, "DeviceSelector::RtlSdr");
    case 1:
      return serial_only(HackRf{}, "DeviceSelector::HackRf");
    case 2:
      return serial_only(Airspy{}, "DeviceSelector::Airspy");
    case 3: {
      Cu8 d;
      // The recording path is required and read with the path reader rather than the plain string
      // reader.
      const Field fields[] = {json::field("path", kRequired, d.path, json::read_path)};
      return done(read_variant(held, elements, fields, "DeviceSelector::Cu8"), [&] { return DeviceSelector{d}; });
    }
    case 4: {
      Soapy d;
      const Field fields[] = {
          json::field("driver", kRequired, d.driver, json::read_string),
          json::field("serial", kDefaulted, d.serial, json::read_string),
          json::field("args", kDefaulted, d.args, json::read_string_map),
      };
      return done(read_variant(held, elements, fields, "DeviceSelector::Soapy"), [&] { return DeviceSelector{d}; });
    }
    case 5: {
      RtlTcp d;
      // Only host is required: a missing port keeps 1234, control stays true and launch_driver
      // stays false.
      const Field fields[] = {
          json::field("host", kRequired, d.host, json::read_string),
          json::field("port", kDefaulted, d.port, json::read_u16),
          json::field("control", kDefaulted, d.control, json::read_bool),
          json::field("launch_driver", kDefaulted, d.launch_driver, json::read_bool),
      };
      return done(read_variant(held, elements, fields, "DeviceSelector::RtlTcp"), [&] { return DeviceSelector{d}; });
    }
    default: {
      SpyServer d;
      // A missing port keeps 5555.
      const Field fields[] = {
          json::field("host", kRequired, d.host, json::read_string),
          json::field("port", kDefaulted, d.port, json::read_u16),
      };
      return done(read_variant(held, elements, fields, "DeviceSelector::SpyServer"), [&] { return DeviceSelector{d}; });
    }
  }
}

// ---- Plain records -----------------------------------------------------------------------

ReadResult<std::vector<std::string>> read_text_list(const Value& v) { return json::read_string_list(v); }

ReadResult<RadioConfig> RadioConfig::deserialize(const Value& v) {
  RadioConfig r;
  // Absent label gives an empty string, ppm 0, preset none and monitored an empty list; device and
  // gain are read by their own tagged readers.
  const Field fields[] = {
      json::field("id", kRequired, r.id, json::read_string),
      json::field("label", kDefaulted, r.label, json::read_string),
      json::field("device", kRequired, r.device, DeviceSelector::deserialize),
      json::field("center_hz", kRequired, r.center_hz, json::read_u64),
      json::field("sample_rate", kRequired, r.sample_rate, json::read_u32),
      json::field("ppm", kDefaulted, r.ppm, json::read_f64),
      json::field("gain", kRequired, r.gain, GainConfig::deserialize),
      json::field("preset", kDefaulted, r.preset, json::read_optional_string),
      json::field("monitored", kDefaulted, r.monitored, read_text_list),
  };
  // read_record takes the record name for its error texts; the filled record is moved out only
  // after success.
  return done(json::read_record(v, "RadioConfig", fields), [&] { return std::move(r); });
}

ReadResult<TcpSinkConfig> TcpSinkConfig::deserialize(const Value& v) {
  TcpSinkConfig t;
  const Field fields[] = {
      json::field("enabled", kDefaulted, t.enabled, json::read_bool),
      json::field("host", kDefaulted, t.host, json::read_string),
      json::field("port", kDefaulted, t.port, json::read_u16),
      json::field("frames", kDefaulted, t.frames, json::read_bool),
      json::field("events", kDefaulted, t.events, json::read_bool),
  };
  return done(json::read_record(v, "TcpSinkConfig", fields), [&] { return std::move(t); });
}

ReadResult<OutputConfig> OutputConfig::deserialize(const Value& v) {
  // Starts from default_output_dir, so a missing "dir" keeps the environment-derived folder,
  // looked up again on each read.
  OutputConfig o = default_output_dir();
  const Field fields[] = {
      json::field("dir", kDefaulted, o.dir, json::read_path),
      json::field("write_frames", kDefaulted, o.write_frames, json::read_bool),
      json::field("write_events", kDefaulted, o.write_events, json::read_bool),
      json::field("write_audio", kDefaulted, o.write_audio, json::read_bool),
      json::field("day_boundary_hour", kDefaulted, o.day_boundary_hour, json::read_u8),
      json::field("iq_on_voice", kDefaulted, o.iq_on_voice, json::read_bool),
      json::field("tcp", kDefaulted, o.tcp, TcpSinkConfig::deserialize),
  };
  return done(json::read_record(v, "OutputConfig", fields), [&] { return std::move(o); });
}

ReadResult<DisplayConfig> DisplayConfig::deserialize(const Value& v) {
  DisplayConfig d;
  const Field fields[] = {
      json::field("show_frames", kDefaulted, d.show_frames, json::read_bool),
      json::field("waterfall_db", kDefaulted, d.waterfall_db, read_waterfall),
  };
  return done(json::read_record(v, "DisplayConfig", fields), [&] { return std::move(d); });
}

ReadResult<AppConfig> AppConfig::deserialize(const Value& v) {
  // Starts from default_config, so a missing "output" also keeps the environment-derived folder
  // and a missing "radios" leaves the list empty.
  AppConfig c = default_config();
  // Each element of the radios array is read by RadioConfig::deserialize.
  const auto read_radios = [](const Value& x) { return json::read_list(x, RadioConfig::deserialize); };
  const Field fields[] = {
      json::field("radios", kDefaulted, c.radios, read_radios),
      json::field("display", kDefaulted, c.display, DisplayConfig::deserialize),
      json::field("output", kDefaulted, c.output, OutputConfig::deserialize),
  };
  return done(json::read_record(v, "AppConfig", fields), [&] { return std::move(c); });
}

}  // namespace zyr::engine
