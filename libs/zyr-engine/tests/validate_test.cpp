/*
 * Tests validate_config by running a table of cases, each of which edits a fresh, valid Scene and
 * lists the exact (code, message) issues it expects, in order. issues_of flattens the returned
 * ConfigErrors into pairs, so one equality check covers the count, the order and the wording of
 * every issue. The cases also pin down the reporting order: global output checks come first, then
 * each radio's checks in a fixed sequence, then channel conflicts between the presets in use. Two
 * further tests check the structured fields that issues carry and which Unicode white space
 * host_acceptable refuses.
 */
#include "zyr-engine/validate.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace zyr::engine {
namespace {

// Every preset and radio built here shares this centre, so case frequencies are offsets from it;
// for example, the centre plus 100,000 Hz prints as 150.100000 MHz in conflict messages.
constexpr std::uint64_t kRadioCenter = 150'000'000;

// Standard and kind are fixed, so two channels built here differ only in id, name and frequency
// unless a case changes another field afterwards.
Channel channel(std::string id, std::string name, std::uint64_t freq_hz) {
  Channel c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.freq_hz = freq_hz;
  c.standard = Standard::T61N;
  c.kind = ChannelKind::Traffic;
  return c;
}

// The centre is always kRadioCenter, so the receive window depends only on the radio's centre and
// sample rate.
Preset preset(std::string id, std::string label, std::vector<Channel> channels) {
  Preset p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.center_hz = kRadioCenter;
  p.channels = std::move(channels);
  return p;
}

// Uses an RtlSdrDevice and 1,024,000 samples per second, one of the rates listed in the
// bad_sample_rate message. At this rate the cases show offsets of +10,000 and -437,000 Hz
// accepted, while +9,999 and +437,001 Hz are rejected.
RadioConfig radio(std::string id, std::string preset_id, std::vector<std::string> monitored) {
  RadioConfig r;
  r.id = std::move(id);
  r.device.value = RtlSdrDevice{};
  r.center_hz = kRadioCenter;
  r.sample_rate = 1024000;
  r.preset = std::move(preset_id);
  r.monitored = std::move(monitored);
  return r;
}

// A valid starting point every case edits: one radio on preset "kanto".
struct Scene {
  AppConfig config;
  std::vector<Preset> presets;
  Scene() {
    config.output.day_boundary_hour = 3;
    config.output.dir = "/srv/rec";
    // Channels a, b and c lie inside r1's window; d and e each lie one hertz beyond an edge, so
    // they only cause issues when a case monitors them.
    presets.push_back(preset("kanto", "関東",
                             {channel("a", "A局", kRadioCenter + 100'000), channel("b", "B局", kRadioCenter - 437'000),
                              channel("c", "C局", kRadioCenter + 10'000), channel("d", "D局", kRadioCenter + 9'999),
                              channel("e", "E局", kRadioCenter + 437'001)}));
    // Monitoring only a, b and c keeps the base scene free of issues.
    config.radios.push_back(radio("r1", "kanto", {"a", "b", "c"}));
  }
};

using Issue = std::pair<std::string, std::string>;  // code, message

// name becomes the gtest name, edit mutates a fresh Scene, and expected is compared as an ordered
// list.
struct Case {
  const char* name;
  std::function<void(Scene&)> edit;
  std::vector<Issue> expected;
};

// Keeps validate_config's order, so a reordering of checks fails the comparison even when the set
// of issues is the same.
std::vector<Issue> issues_of(const Scene& s) {
  std::vector<Issue> out;
  for (const ConfigError& e : validate_config(s.config, s.presets)) out.emplace_back(std::string(e.code()), e.message());
  return out;
}

const std::string kRtlTcpMsg =
    "無線機 r1: rtl_tcp の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）";
const std::string kSpyMsg =
    "無線機 r1: SpyServer の接続先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）";
const std::string kSinkMsg = "TCP の送り先が正しくない（ホストは空白を含まない文字列、ポートは 1〜65535）";

// While the sink is disabled its host and port are not checked (see "disabled sink with empty
// host"); enabling it makes both subject to validation.
void enable_sink(Scene& s, std::string host, std::uint16_t port) {
  s.config.output.tcp.enabled = true;
  s.config.output.tcp.host = std::move(host);
  s.config.output.tcp.port = port;
}

const std::string kOutputDirMsg = "出力先のフォルダのパスが正しくない（使えない文字を含まない絶対パス）";
const std::string kCu8Msg = "無線機 r1: cu8 ファイルのパスが正しくない（使えない文字を含まない絶対パス）";

// Swaps r1's device for a file replay, so only the path check applies to the device.
void replay(Scene& s, std::string path) { s.config.radios[0].device.value = Cu8Device{std::move(path)}; }

// Each expected list is in reporting order: the sink issue before the output folder issue, the
// boundary hour before radio issues, and radio issues before channel conflicts.
const Case kCases[] = {
    {"valid base", [](Scene&) {}, {}},
    // A NUL would end the path early for the system: another folder or file than the one shown.
    {"output folder with a NUL", [](Scene& s) { s.config.output.dir = std::string("a\0b", 3); },
     {{"bad_output_dir", kOutputDirMsg}}},
    {"output folder with a NUL after a real folder", [](Scene& s) { s.config.output.dir = std::string("/srv/rec\0/etc", 13); },
     {{"bad_output_dir", kOutputDirMsg}}},
    {"relative output folder, after the sink", [](Scene& s) {
       // Both issues are reported, the sink's first, even though the folder is set earlier in the
       // edit.
       s.config.output.dir = "rec";
       enable_sink(s, "", 9000);
     },
     {{"bad_tcp_sink_address", kSinkMsg}, {"bad_output_dir", kOutputDirMsg}}},
    {"empty output folder", [](Scene& s) { s.config.output.dir.clear(); }, {{"bad_output_dir", kOutputDirMsg}}},
    {"replay of an absolute path", [](Scene& s) { replay(s, "/srv/rec/demo.cu8"); }, {}},
    {"replay path with a NUL", [](Scene& s) { replay(s, std::string("/d/demo.cu8\0.x", 14)); },
     {{"bad_cu8_path", kCu8Msg}}},
    {"relative replay path", [](Scene& s) { replay(s, "demo.cu8"); }, {{"bad_cu8_path", kCu8Msg}}},
    {"no radios, disabled sink", [](Scene& s) { s.config.radios.clear(); }, {}},
    {"boundary hour 23 accepted", [](Scene& s) { s.config.output.day_boundary_hour = 23; }, {}},
    {"boundary hour 24 comes before radio issues",
     [](Scene& s) {
       // A bad rate is reported alongside the boundary hour, not instead of it.
       s.config.output.day_boundary_hour = 24;
       s.config.radios[0].sample_rate = 2400000;
     },
     {{"bad_boundary_hour", "日付境界の時刻 24 は 0〜23 で指定する"},
      {"bad_sample_rate", "無線機 r1: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）"}}},
    {"disabled sink with empty host", [](Scene& s) { s.config.output.tcp.host = ""; }, {}},
    {"enabled sink, good address", [](Scene& s) { enable_sink(s, "127.0.0.1", 9000); }, {}},
    {"enabled sink, trailing space", [](Scene& s) { enable_sink(s, "host ", 9000); }, {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, empty host", [](Scene& s) { enable_sink(s, "", 9000); }, {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, port 0", [](Scene& s) { enable_sink(s, "h", 0); }, {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, bad host and port gives one issue", [](Scene& s) { enable_sink(s, "", 0); },
     {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, ideographic space", [](Scene& s) { enable_sink(s, "a\u3000b", 1); },
     {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, no-break space", [](Scene& s) { enable_sink(s, "a\u00a0b", 1); },
     {{"bad_tcp_sink_address", kSinkMsg}}},
    {"enabled sink, Japanese host accepted", [](Scene& s) { enable_sink(s, "受信機.local", 1); }, {}},
    {"bad sample rate still checks the window at that rate",
     [](Scene& s) {
       // 2,400,000 is not a supported rate, but the window is still computed at it, which is why e
       // is not reported as outside the window.
       s.config.radios[0].sample_rate = 2400000;
       s.config.radios[0].monitored = {"e"};  // 437001 Hz <= 1125000 Hz
     },
     {{"bad_sample_rate", "無線機 r1: サンプルレート 2400000 は使えない（256k / 1.024M / 1.536M / 2.048M）"}}},
    {"every supported rate",
     [](Scene& s) {
       // Adds one radio per remaining supported rate; with nothing monitored, only the rate itself
       // is checked.
       for (std::uint32_t rate : {256000u, 1536000u, 2048000u}) {
         RadioConfig r = radio("x" + std::to_string(rate), "kanto", {});
         r.sample_rate = rate;
         s.config.radios.push_back(r);
       }
     },
     {}},
    {"ppm exactly +-1000 accepted",
     [](Scene& s) {
       // The bound is inclusive: |ppm| equal to 1000 passes on both signs.
       s.config.radios[0].ppm = 1000.0;
       s.config.radios.push_back(radio("r2", "kanto", {}));
       s.config.radios[1].ppm = -1000.0;
     },
     {}},
    {"ppm 1000.5", [](Scene& s) { s.config.radios[0].ppm = 1000.5; },
     {{"bad_ppm", "無線機 r1: ppm 1000.5 は範囲外（|ppm| ≤ 1000)"}}},
    {"ppm -1500", [](Scene& s) { s.config.radios[0].ppm = -1500.0; },
     {{"bad_ppm", "無線機 r1: ppm -1500 は範囲外（|ppm| ≤ 1000)"}}},
    {"ppm NaN", [](Scene& s) { s.config.radios[0].ppm = std::numeric_limits<double>::quiet_NaN(); },
     {{"bad_ppm", "無線機 r1: ppm NaN は範囲外（|ppm| ≤ 1000)"}}},
    {"ppm infinite", [](Scene& s) { s.config.radios[0].ppm = std::numeric_limits<double>::infinity(); },
     {{"bad_ppm", "無線機 r1: ppm inf は範囲外（|ppm| ≤ 1000)"}}},
    {"rtl_tcp launching the driver ignores the host",
     [](Scene& s) { s.config.radios[0].device.value = RtlTcpDevice{"", 1234, true, true}; }, {}},
    {"rtl_tcp launching the driver, port 0",
     [](Scene& s) { s.config.radios[0].device.value = RtlTcpDevice{"", 0, true, true}; },
     {{"bad_rtl_tcp_address", kRtlTcpMsg}}},
    {"rtl_tcp, empty host",
     [](Scene& s) { s.config.radios[0].device.value = RtlTcpDevice{"", 1234, true, false}; },
     {{"bad_rtl_tcp_address", kRtlTcpMsg}}},
    {"rtl_tcp, leading tab",
     [](Scene& s) { s.config.radios[0].device.value = RtlTcpDevice{"\thost", 1234, true, false}; },
     {{"bad_rtl_tcp_address", kRtlTcpMsg}}},
    {"SpyServer, port 0", [](Scene& s) { s.config.radios[0].device.value = SpyServerDevice{"h", 0}; },
     {{"bad_spy_server_address", kSpyMsg}}},
    {"SpyServer, line separator in host",
     [](Scene& s) { s.config.radios[0].device.value = SpyServerDevice{"a\u2028", 5555}; },
     {{"bad_spy_server_address", kSpyMsg}}},
    {"no preset checks no channels",
     [](Scene& s) {
       // Without a preset, neither the unknown "zz" nor the out-of-window "e" is reported; only
       // unknown_preset appears.
       s.config.radios[0].preset.reset();
       s.config.radios[0].monitored = {"zz", "e"};
     },
     {{"unknown_preset", "無線機 r1: プリセットが選ばれていないか、見つからない"}}},
    {"preset id matching nothing", [](Scene& s) { s.config.radios[0].preset = "Kanto"; },
     {{"unknown_preset", "無線機 r1: プリセットが選ばれていないか、見つからない"}}},
    {"empty preset list", [](Scene& s) { s.presets.clear(); },
     {{"unknown_preset", "無線機 r1: プリセットが選ばれていないか、見つからない"}}},
    {"unknown channel and window edges in monitored order",
     [](Scene& s) { s.config.radios[0].monitored = {"d", "zz", "b", "e", "c"}; },
     {{"outside_window", "無線機 r1: チャンネル d は受信窓の外（または DC・窓端に近すぎる）"},
      {"unknown_channel", "無線機 r1: チャンネル zz はプリセットに無い"},
      {"outside_window", "無線機 r1: チャンネル e は受信窓の外（または DC・窓端に近すぎる）"}}},
    {"channel on the centre", [](Scene& s) {
       // A channel exactly on the centre is rejected as being on DC, even though its offset is
       // zero.
       s.presets[0].channels.push_back(channel("dc", "DC", kRadioCenter));
       s.config.radios[0].monitored = {"dc"};
     },
     {{"outside_window", "無線機 r1: チャンネル dc は受信窓の外（または DC・窓端に近すぎる）"}}},
    {"first channel with the id is the one checked",
     [](Scene& s) {
       // A second "a" sits on the centre and would be rejected; the absence of an issue shows that
       // only the first channel with a given id is checked.
       s.presets[0].channels.push_back(channel("a", "A2", kRadioCenter));
       s.config.radios[0].monitored = {"a"};
     },
     {}},
    {"duplicate ids: one issue per repeat",
     [](Scene& s) {
       // r1 now appears three times in total, giving one issue for each repeat after the first; r2
       // appears once and gives none.
       s.config.radios.push_back(radio("r1", "kanto", {}));
       s.config.radios.push_back(radio("r2", "kanto", {}));
       s.config.radios.push_back(radio("r1", "kanto", {}));
     },
     {{"duplicate_radio_id", "無線機 ID r1 が重複している"}, {"duplicate_radio_id", "無線機 ID r1 が重複している"}}},
    {"one radio's issues in their fixed order",
     [](Scene& s) {
       // This second r1 fails every per-radio check. The expected order is duplicate id, sample
       // rate, ppm, device address and then channels.
       RadioConfig r = radio("r1", "kanto", {"zz"});
       r.sample_rate = 1;
       r.ppm = 2000;
       r.device.value = SpyServerDevice{"", 5555};
       s.config.radios.push_back(r);
       // "none" matches no preset id, so r3's only issue comes after all of r1's.
       s.config.radios.push_back(radio("r3", "none", {}));
     },
     {{"duplicate_radio_id", "無線機 ID r1 が重複している"},
      {"bad_sample_rate", "無線機 r1: サンプルレート 1 は使えない（256k / 1.024M / 1.536M / 2.048M）"},
      {"bad_ppm", "無線機 r1: ppm 2000 は範囲外（|ppm| ≤ 1000)"},
      {"bad_spy_server_address", kSpyMsg},
      {"unknown_channel", "無線機 r1: チャンネル zz はプリセットに無い"},
      {"unknown_preset", "無線機 r3: プリセットが選ばれていないか、見つからない"}}},
    {"two radios on one preset never conflict",
     [](Scene& s) { s.config.radios.push_back(radio("r2", "kanto", {"a"})); }, {}},
    {"same id, same signal, other name: no conflict",
     [](Scene& s) {
       // Name, group and note differ from kanto's "a", yet no conflict is expected, so the
       // comparison ignores these three fields.
       Channel c = channel("a", "別名", kRadioCenter + 100'000);
       c.group = "g";
       c.note = "n";
       s.presets.push_back(preset("kansai", "関西", {c}));
       s.config.radios.push_back(radio("r2", "kansai", {}));
     },
     {}},
    {"same id, other frequency: conflict, radio issues first",
     [](Scene& s) {
       // The conflict message takes its name and frequency from kanto's channel, and r2's own
       // issue is listed before it.
       s.presets.push_back(preset("kansai", "関西", {channel("a", "A局", kRadioCenter + 200'000)}));
       s.config.radios.push_back(radio("r2", "kansai", {"zz"}));
     },
     {{"unknown_channel", "無線機 r2: チャンネル zz はプリセットに無い"},
      {"channel_conflict",
       "プリセット「関東」と「関西」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}}},
    {"same id, other standard / kind / direction: one conflict each pair",
     [](Scene& s) {
       // Each new preset differs from kanto, and from every other new preset, in one field. All
       // six preset pairs therefore conflict, listed in preset order.
       Channel std_diff = channel("a", "A局", kRadioCenter + 100'000);
       std_diff.standard = Standard::T102S;
       Channel kind_diff = channel("a", "A局", kRadioCenter + 100'000);
       kind_diff.kind = ChannelKind::Voice;
       Channel dir_diff = channel("a", "A局", kRadioCenter + 100'000);
       dir_diff.direction = Direction::Up;
       s.presets.push_back(preset("p2", "二", {std_diff}));
       s.presets.push_back(preset("p3", "三", {kind_diff}));
       s.presets.push_back(preset("p4", "四", {dir_diff}));
       s.config.radios.push_back(radio("r2", "p2", {}));
       s.config.radios.push_back(radio("r3", "p3", {}));
       s.config.radios.push_back(radio("r4", "p4", {}));
     },
     {{"channel_conflict", "プリセット「関東」と「二」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {"channel_conflict", "プリセット「関東」と「三」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {"channel_conflict", "プリセット「関東」と「四」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {"channel_conflict", "プリセット「二」と「三」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {"channel_conflict", "プリセット「二」と「四」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"},
      {"channel_conflict", "プリセット「三」と「四」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}}},
    {"other ids whose file-safe names meet conflict",
     [](Scene& s) {
       // Inserted at the front of kanto; x and y have different ids and frequencies but are still
       // expected to conflict, and the message names kanto's channel.
       s.presets[0].channels.insert(s.presets[0].channels.begin(), channel("x", "東/西", 150'012'345));
       s.presets.push_back(preset("kansai", "関西", {channel("y", "東西", 160'000'000)}));
       s.config.radios.push_back(radio("r2", "kansai", {}));
     },
     {{"channel_conflict",
       "プリセット「関東」と「関西」で、波「東/西」（150.012345 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}}},
    {"three clashing pairs give one issue, the first pair's channel",
     [](Scene& s) {
       // All three ids clash, but only one issue is reported per preset pair. It names A局, the
       // first of kanto's channels even though kansai lists c first.
       s.presets.push_back(preset("kansai", "関西",
                                  {channel("c", "C局", 1), channel("b", "B局", 2), channel("a", "A局", 3)}));
       s.config.radios.push_back(radio("r2", "kansai", {}));
     },
     {{"channel_conflict",
       "プリセット「関東」と「関西」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}}},
    {"in-use order is the order of first use",
     [](Scene& s) {
       // kansai comes first in the preset list, yet the message still names 関東 first, because r1
       // uses kanto before r2 uses kansai. r3 reuses kanto and adds no further pair.
       s.presets.insert(s.presets.begin(), preset("kansai", "関西", {channel("a", "A局", kRadioCenter + 1)}));
       s.config.radios.push_back(radio("r2", "kansai", {}));
       s.config.radios.push_back(radio("r3", "kanto", {}));
     },
     {{"channel_conflict",
       "プリセット「関東」と「関西」で、波「A局」（150.100000 MHz）の内容が食い違っている（記録が混ざるので同時には使えない）"}}},
    {"preset not in use never conflicts",
     [](Scene& s) { s.presets.push_back(preset("kansai", "関西", {channel("a", "A局", 1)})); }, {}},
};

class ValidateConfig : public ::testing::TestWithParam<Case> {};

// Every case starts from a fresh Scene, so no edit leaks into the next case.
TEST_P(ValidateConfig, GivesEveryIssueInOrder) {
  Scene s;
  GetParam().edit(s);
  EXPECT_EQ(issues_of(s), GetParam().expected);
}

// gtest names may hold only letters, digits and underscores, so every other byte, including each
// byte of UTF-8 text, becomes '_'. The index is appended because two names could reduce to the
// same string.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateConfig, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p) {
                             // isalnum on a negative char value is undefined, so the byte is
                             // converted to unsigned char first.
                             const unsigned char c = static_cast<unsigned char>(*p);
                             n += (std::isalnum(c) != 0) ? char(c) : '_';
                           }
                           return n + "_" + std::to_string(info.index);
                         });

// Clearing the monitored list leaves r1 with only its rate and ppm issues, and kansai's "a" at 5
// Hz clashes with kanto's. Three issues result, in the order rate, ppm, conflict.
TEST(ValidateConfigFields, IssuesCarryTheirFields) {
  Scene s;
  s.config.radios[0].ppm = std::numeric_limits<double>::quiet_NaN();
  s.config.radios[0].sample_rate = 300;
  s.config.radios[0].monitored.clear();
  s.presets.push_back(preset("kansai", "関西", {channel("a", "A局", 5)}));
  s.config.radios.push_back(radio("r2", "kansai", {}));
  const ConfigErrors issues = validate_config(s.config, s.presets);
  ASSERT_EQ(issues.size(), 3u);
  EXPECT_EQ(issues[0], (ConfigError{BadSampleRate{"r1", 300}}));
  // NaN never compares equal to itself, so this issue is unpacked and its value tested with isnan
  // instead of with operator==.
  const auto* ppm = std::get_if<BadPpm>(&issues[1].value);
  ASSERT_NE(ppm, nullptr);
  EXPECT_EQ(ppm->radio, "r1");
  EXPECT_TRUE(std::isnan(ppm->ppm));
  // The conflict holds the id, kanto's channel name and frequency, and then the two preset labels
  // in the order of first use.
  EXPECT_EQ(issues[2], (ConfigError{ChannelConflict{"a", "A局", kRadioCenter + 100'000, "関東", "関西"}}));
}

TEST(HostAcceptable, RefusesEveryUnicodeWhiteSpace) {
  // ASCII white space, NEL, no-break space, Ogham space mark, both ends of the U+2000–U+200A
  // range, the line and paragraph separators, narrow no-break space, medium mathematical space and
  // ideographic space. Each is placed between two letters, so only the space itself can cause a
  // refusal.
  const char* const spaces[] = {"\t", "\n", "\v", "\f", "\r", " ", "\u0085", "\u00a0", "\u1680", "\u2000",
                                "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const char* sp : spaces) {
    EXPECT_FALSE(host_acceptable(std::string("a") + sp + "b")) << sp;
  }
  EXPECT_TRUE(host_acceptable("\u200b"));  // zero-width space is not white space
  // An ideographic comma is punctuation, not white space, so it is accepted.
  EXPECT_TRUE(host_acceptable("\u3001"));
  // Colons are allowed, so IPv6 literals pass.
  EXPECT_TRUE(host_acceptable("::1"));
  EXPECT_FALSE(host_acceptable(""));
}

}  // namespace
}  // namespace zyr::engine
