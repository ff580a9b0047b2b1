// Writers of the configuration records: the stored form (value trees whose objects print in
// key order, 32-bit members widened to 64 bits) and the declared-order form for the front ends.

#include <nlohmann/json.hpp>
#include <type_traits>

#include "platform/json/utf8.hpp"
#include "platform/json/writer.hpp"
#include "zyr-engine/config/records.hpp"

namespace zyr::engine {
namespace {

using json::Value;
using json::Writer;

// Refusal text returned by both stored-form serializers that carry a path: the cu8 recording path
// and the output folder.
constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

// Merges lambdas into one visitor for std::visit. C++20 aggregate deduction lets Overloaded{...}
// be written without a deduction guide.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Copies a string map into a JSON object, visiting entries in the map's key order.
Value string_map(const std::map<std::string, std::string>& m) {
  Value out = Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Same for numeric gain elements. Values go in as doubles, so 40.0 appears as 40.0 in the golden.
Value number_map(const std::map<std::string, double>& m) {
  Value out = Value::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

// Refuses text that is not valid UTF-8 with kBadPath, since a JSON string must hold Unicode text.
// Valid text is wrapped unchanged.
ReadResult<Value> path(const std::string& p) {
  if (!json::is_valid_utf8(p)) return std::unexpected(std::string(kBadPath));
  return Value(p);
}

// Each member helper writes a key and then its value, so callers only list members in the order
// they should appear.
void member_str(Writer& w, std::string_view key, std::string_view s) {
  w.key(key);
  w.string(s);
}

void member_bool(Writer& w, std::string_view key, bool b) {
  w.key(key);
  w.boolean(b);
}

// Serves unsigned members of every width, from 8-bit gains through 16-bit ports and 32-bit rates,
// by widening them to uint64_t.
void member_u64(Writer& w, std::string_view key, std::uint64_t x) {
  w.key(key);
  w.u64(x);
}

}  // namespace

// ---- Stored form -------------------------------------------------------------------------

Value RtlGain::serialize() const {
  // Auto holds only its mode. ManualDb widens the float decibels to double, so 40.2f is stored as
  // 40.20000076293945.
  return std::visit(Overloaded{
                        [](const Auto&) { return Value{{"mode", "auto"}}; },
                        [](const ManualDb& m) {
                          return Value{{"db", static_cast<double>(m.db)}, {"mode", "manual_db"}};
                        },
                    },
                    value);
}

// Builds one object per gain kind with a "type" discriminator. Writing type first here does not
// fix the printed order, since the stored golden shows keys sorted.
Value GainConfig::serialize() const {
  return std::visit(
      Overloaded{
          [](const RtlSdr& g) {
            // RtlSdr nests the RtlGain object under "gain".
            return Value{{"type", "rtl_sdr"},
                         {"gain", g.gain.serialize()},
                         {"bias_t", g.bias_t},
                         {"direct_sampling", g.direct_sampling}};
          },
          [](const HackRf& g) {
            return Value{{"type", "hack_rf"},
                         {"amp", g.amp},
                         {"lna_db", g.lna_db},
                         {"vga_db", g.vga_db},
                         {"bias_t", g.bias_t}};
          },
          [](const Airspy& g) {
            // Airspy flattens its AirspyGain members into the same object as bias_t.
            return Value{{"type", "airspy"},           {"lna", g.gain.lna},
                         {"mixer", g.gain.mixer},      {"vga", g.gain.vga},
                         {"lna_agc", g.gain.lna_agc},  {"mixer_agc", g.gain.mixer_agc},
                         {"bias_t", g.bias_t}};
          },
          [](const Soapy& g) {
            // Soapy elements become a nested object mapping each name to a number.
            return Value{{"type", "soapy"},
                         {"agc", g.agc},
                         {"elements", number_map(g.elements)},
                         {"bias_t", g.bias_t}};
          },
          [](const SpyServer& g) { return Value{{"type", "spy_server"}, {"gain", g.gain}}; },
          [](const None&) { return Value{{"type", "none"}}; },
      },
      value);
}

// Returns ReadResult because the cu8 arm can refuse its path; every other arm returns a value.
ReadResult<Value> DeviceSelector::serialize() const {
  return std::visit(
      Overloaded{
          [](const RtlSdr& d) -> ReadResult<Value> {
            return Value{{"type", "rtl_sdr"}, {"serial", d.serial}};
          },
          [](const HackRf& d) -> ReadResult<Value> {
            return Value{{"type", "hack_rf"}, {"serial", d.serial}};
          },
          [](const Airspy& d) -> ReadResult<Value> {
            return Value{{"type", "airspy"}, {"serial", d.serial}};
          },
          [](const Cu8& d) -> ReadResult<Value> {
            // An invalid path ends the whole configuration's serialization with the kBadPath text.
            auto p = path(d.path);
            if (!p) return std::unexpected(std::move(p.error()));
            return Value{{"type", "cu8"}, {"path", std::move(*p)}};
          },
          [](const Soapy& d) -> ReadResult<Value> {
            return Value{{"type", "soapy"},
                         {"driver", d.driver},
                         {"serial", d.serial},
                         {"args", string_map(d.args)}};
          },
          [](const RtlTcp& d) -> ReadResult<Value> {
            // control is written in every case, unlike launch_driver.
            Value v{{"type", "rtl_tcp"}, {"host", d.host}, {"port", d.port}, {"control", d.control}};
            // Written only when set; absent reads back as false.
            if (d.launch_driver) v["launch_driver"] = true;
            return v;
          },
          [](const SpyServer& d) -> ReadResult<Value> {
            return Value{{"type", "spy_server"}, {"host", d.host}, {"port", d.port}};
          },
      },
      value);
}

// Serializes the device first, so a path refusal returns before any member is built. An empty
// preset becomes JSON null and monitored becomes an array of strings.
ReadResult<Value> RadioConfig::serialize() const {
  auto dev = device.serialize();
  if (!dev) return std::unexpected(std::move(dev.error()));
  Value v = Value::object();
  v["id"] = id;
  v["label"] = label;
  v["device"] = std::move(*dev);
  // The full 64-bit frequency stays an integer; the golden has 18446744073709551615 here.
  v["center_hz"] = center_hz;
  v["sample_rate"] = sample_rate;
  v["ppm"] = ppm;
  v["gain"] = gain.serialize();
  v["preset"] = preset ? Value(*preset) : Value(nullptr);
  v["monitored"] = monitored;
  return v;
}

// TCP sink settings cannot fail, so this returns a plain Value.
Value TcpSinkConfig::serialize() const {
  return Value{{"enabled", enabled}, {"host", host}, {"port", port}, {"frames", frames}, {"events", events}};
}

// Fails only when dir is not valid UTF-8.
ReadResult<Value> OutputConfig::serialize() const {
  auto d = path(dir);
  if (!d) return std::unexpected(std::move(d.error()));
  Value v = Value::object();
  v["dir"] = std::move(*d);
  v["write_frames"] = write_frames;
  v["write_events"] = write_events;
  v["write_audio"] = write_audio;
  v["day_boundary_hour"] = day_boundary_hour;
  v["iq_on_voice"] = iq_on_voice;
  v["tcp"] = tcp.serialize();
  return v;
}

// The waterfall range pair becomes a two-element array of widened doubles, so -72.3f is stored as
// -72.30000305175781.
Value DisplayConfig::serialize() const {
  Value v = Value::object();
  v["show_frames"] = show_frames;
  v["waterfall_db"] = Value::array({static_cast<double>(waterfall_db.first),
                                    static_cast<double>(waterfall_db.second)});
  return v;
}

// Returns the error of the first radio that fails and drops the partial array. An empty vector
// gives [].
ReadResult<Value> serialize_radio_configs(const std::vector<RadioConfig>& radios) {
  Value out = Value::array();
  for (const RadioConfig& r : radios) {
    auto v = r.serialize();
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

// Radios and then output are serialized, and either may refuse; display cannot fail. No ppm_sign
// is written here.
ReadResult<Value> AppConfig::serialize() const {
  auto r = serialize_radio_configs(radios);
  if (!r) return std::unexpected(std::move(r.error()));
  auto o = output.serialize();
  if (!o) return std::unexpected(std::move(o.error()));
  Value v = Value::object();
  v["radios"] = std::move(*r);
  v["display"] = display.serialize();
  v["output"] = std::move(*o);
  return v;
}

// ---- Declared-order form -----------------------------------------------------------------

void write_json(Writer& w, const RtlGain& gain) {
  // The declared-order writers stream straight into the Writer with no failure path, and members
  // appear exactly in call order.
  w.begin_object();
  std::visit(Overloaded{
                 [&](const RtlGain::Auto&) { member_str(w, "mode", "auto"); },
                 [&](const RtlGain::ManualDb& m) {
                   member_str(w, "mode", "manual_db");
                   w.key("db");
                   // Written in single precision, so the reply shows 40.2 where the stored form
                   // shows 40.20000076293945.
                   w.f32(m.db);
                 },
             },
             gain.value);
  w.end_object();
}

// "type" comes first in every gain object, as the reply golden expects.
void write_json(Writer& w, const GainConfig& gain) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const GainConfig::RtlSdr& g) {
                   member_str(w, "type", "rtl_sdr");
                   w.key("gain");
                   write_json(w, g.gain);
                   member_bool(w, "bias_t", g.bias_t);
                   member_bool(w, "direct_sampling", g.direct_sampling);
                 },
                 [&](const GainConfig::HackRf& g) {
                   member_str(w, "type", "hack_rf");
                   member_bool(w, "amp", g.amp);
                   member_u64(w, "lna_db", g.lna_db);
                   member_u64(w, "vga_db", g.vga_db);
                   member_bool(w, "bias_t", g.bias_t);
                 },
                 [&](const GainConfig::Airspy& g) {
                   member_str(w, "type", "airspy");
                   member_u64(w, "lna", g.gain.lna);
                   member_u64(w, "mixer", g.gain.mixer);
                   member_u64(w, "vga", g.gain.vga);
                   member_bool(w, "lna_agc", g.gain.lna_agc);
                   member_bool(w, "mixer_agc", g.gain.mixer_agc);
                   member_bool(w, "bias_t", g.bias_t);
                 },
                 [&](const GainConfig::Soapy& g) {
                   member_str(w, "type", "soapy");
                   member_bool(w, "agc", g.agc);
                   // Elements follow the map's key order, so IFGR precedes RFGR, and each value
                   // goes out as a double.
                   w.key("elements");
                   w.begin_object();
                   for (const auto& [name, db] : g.elements) {
                     w.key(name);
                     w.f64(db);
                   }
                   w.end_object();
                   member_bool(w, "bias_t", g.bias_t);
                 },
                 [&](const GainConfig::SpyServer& g) {
                   member_str(w, "type", "spy_server");
                   member_u64(w, "gain", g.gain);
                 },
                 [&](const GainConfig::None&) { member_str(w, "type", "none"); },
             },
             gain.value);
  w.end_object();
}

// Each arm writes type and then the fields of its kind in a fixed order.
void write_json(Writer& w, const DeviceSelector& device) {
  w.begin_object();
  std::visit(Overloaded{
                 [&](const DeviceSelector::RtlSdr& d) {
                   member_str(w, "type", "rtl_sdr");
                   member_str(w, "serial", d.serial);
                 },
                 [&](const DeviceSelector::HackRf& d) {
                   member_str(w, "type", "hack_rf");
                   member_str(w, "serial", d.serial);
                 },
                 [&](const DeviceSelector::Airspy& d) {
                   member_str(w, "type", "airspy");
                   member_str(w, "serial", d.serial);
                 },
                 [&](const DeviceSelector::Cu8& d) {
                   member_str(w, "type", "cu8");
                   member_str(w, "path", d.path);
                 },
                 [&](const DeviceSelector::Soapy& d) {
                   member_str(w, "type", "soapy");
                   member_str(w, "driver", d.driver);
                   member_str(w, "serial", d.serial);
                   w.key("args");
                   w.begin_object();
                   for (const auto& [k, v] : d.args) member_str(w, k, v);
                   w.end_object();
                 },
                 [&](const DeviceSelector::RtlTcp& d) {
                   member_str(w, "type", "rtl_tcp");
                   member_str(w, "host", d.host);
                   member_u64(w, "port", d.port);
                   member_bool(w, "control", d.control);
                   // Omitted when false, as in the stored form.
                   if (d.launch_driver) member_bool(w, "launch_driver", true);
                 },
                 [&](const DeviceSelector::SpyServer& d) {
                   member_str(w, "type", "spy_server");
                   member_str(w, "host", d.host);
                   member_u64(w, "port", d.port);
                 },
             },
             device.value);
  w.end_object();
}

// Member order here is exactly the order the reply golden lists: id, label, device, center_hz,
// sample_rate, ppm, gain, preset, monitored.
void write_json(Writer& w, const RadioConfig& r) {
  w.begin_object();
  member_str(w, "id", r.id);
  member_str(w, "label", r.label);
  w.key("device");
  write_json(w, r.device);
  member_u64(w, "center_hz", r.center_hz);
  member_u64(w, "sample_rate", r.sample_rate);
  w.key("ppm");
  // ppm keeps double precision; 1e-7 appears in exponent form in the golden.
  w.f64(r.ppm);
  w.key("gain");
  write_json(w, r.gain);
  w.key("preset");
  // An empty preset is written as null, matching the stored form.
  if (r.preset) {
    w.string(*r.preset);
  } else {
    w.null();
  }
  w.key("monitored");
  w.begin_array();
  for (const auto& id : r.monitored) w.string(id);
  w.end_array();
  w.end_object();
}

// Written nested under output's "tcp" key.
void write_json(Writer& w, const TcpSinkConfig& t) {
  w.begin_object();
  member_bool(w, "enabled", t.enabled);
  member_str(w, "host", t.host);
  member_u64(w, "port", t.port);
  member_bool(w, "frames", t.frames);
  member_bool(w, "events", t.events);
  w.end_object();
}

// Output settings in declared order, with the tcp sink nested last.
void write_json(Writer& w, const OutputConfig& o) {
  w.begin_object();
  member_str(w, "dir", o.dir);
  member_bool(w, "write_frames", o.write_frames);
  member_bool(w, "write_events", o.write_events);
  member_bool(w, "write_audio", o.write_audio);
  member_u64(w, "day_boundary_hour", o.day_boundary_hour);
  member_bool(w, "iq_on_voice", o.iq_on_voice);
  w.key("tcp");
  write_json(w, o.tcp);
  w.end_object();
}

// Both range ends are written as floats, so -72.3f appears as -72.3 here, unlike the widened
// stored form.
void write_json(Writer& w, const DisplayConfig& d) {
  w.begin_object();
  member_bool(w, "show_frames", d.show_frames);
  w.key("waterfall_db");
  w.begin_array();
  w.f32(d.waterfall_db.first);
  w.f32(d.waterfall_db.second);
  w.end_array();
  w.end_object();
}

// Top-level members go out as radios, display, output. An empty radio list gives "radios":[] as
// the empty-configuration test shows.
void write_json(Writer& w, const AppConfig& c) {
  w.begin_object();
  w.key("radios");
  w.begin_array();
  for (const auto& r : c.radios) write_json(w, r);
  w.end_array();
  w.key("display");
  write_json(w, c.display);
  w.key("output");
  write_json(w, c.output);
  w.end_object();
}

}  // namespace zyr::engine
