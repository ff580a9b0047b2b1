// The JSON text of every engine event: member order, number forms, nulls and escapes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zyr-engine/events.hpp"

namespace zyr::engine {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Non-finite bins are written as null. A centre frequency at the largest 64-bit value is written
// as an exact integer, and an empty bin list as [].
TEST(EventJson, WaterfallWritesNonFiniteBinsAsNull) {
  EngineEvent e{WaterfallEvent{"r1", 7, 18446744073709551615ull, 2048000, {-90.5f, kNaN, kInf, 0.0f, -3.0f}}};
  EXPECT_EQ(to_json(e),
            R"({"type":"waterfall","radio_id":"r1","seq":7,"center_hz":18446744073709551615,"span_hz":2048000,)"
            R"("bins":[-90.5,null,null,0.0,-3.0]})");
  EXPECT_EQ(to_json(EngineEvent{WaterfallEvent{"r", 0, 0, 0, {}}}),
            R"({"type":"waterfall","radio_id":"r","seq":0,"center_hz":0,"span_hz":0,"bins":[]})");
}

// PCM samples keep their sign, including the 16-bit extremes.
TEST(EventJson, AudioWritesSignedSamples) {
  EXPECT_EQ(to_json(EngineEvent{AudioEvent{"r1", "c1", 3, {-32768, 0, 32767}}}),
            R"({"type":"audio","radio_id":"r1","channel_id":"c1","seq":3,"pcm":[-32768,0,32767]})");
  EXPECT_EQ(to_json(EngineEvent{AudioEvent{"r1", "c1", 0, {}}}),
            R"({"type":"audio","radio_id":"r1","channel_id":"c1","seq":0,"pcm":[]})");
}

// A live input writes playback as null. A replayed one writes a nested object, with the quotes in
// the error message escaped and an absent start time written as null.
TEST(EventJson, RadioStatusOfLiveAndReplayedInputs) {
  RadioStatus live{"r1", RadioState::running(), 0.25f, 3, 4, std::nullopt};
  EXPECT_EQ(to_json(EngineEvent{live}),
            R"({"type":"radio_status","radio_id":"r1","state":{"state":"running"},"queue_fill":0.25,)"
            R"("dropped":3,"overflow":4,"playback":null})");

  RadioStatus replay{"r2", RadioState::error("読めない \"x\""), 0.0f, 0, 0,
                     PlaybackStatus{10, 20, 2048000.0, 0.5f, true, false, std::nullopt}};
  EXPECT_EQ(to_json(EngineEvent{replay}),
            R"({"type":"radio_status","radio_id":"r2","state":{"state":"error","message":"読めない \"x\""},)"
            R"("queue_fill":0.0,"dropped":0,"overflow":0,"playback":{"pos":10,"total":20,"sample_rate":2048000.0,)"
            R"("speed":0.5,"paused":true,"ended":false,"started_utc":null}})");

  replay.state = RadioState::reconnecting("切断");
  replay.playback->started_utc = "2024-05-01T02:03:03.5Z";
  replay.playback->speed = kNaN;
  // Only the changed parts are checked, by searching the text.
  const std::string text = to_json(EngineEvent{replay});
  EXPECT_NE(text.find(R"("state":{"state":"reconnecting","message":"切断"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("speed":null,"paused":true,"ended":false,"started_utc":"2024-05-01T02:03:03.5Z"})"),
            std::string::npos)
      << text;
}

// write_radio_state adds a message member only for the reconnecting and error states.
TEST(EventJson, StateWordsOfEveryState) {
  const struct {
    RadioState state;
    const char* json;
  } cases[] = {
      {RadioState::idle(), R"({"state":"idle"})"},
      {RadioState::opening(), R"({"state":"opening"})"},
      {RadioState::running(), R"({"state":"running"})"},
      {RadioState::reconnecting("a"), R"({"state":"reconnecting","message":"a"})"},
      {RadioState::error("b"), R"({"state":"error","message":"b"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_radio_state(out, c.state);
    EXPECT_EQ(out, c.json);
  }
}

// Absent optionals are written as null, the trigger as the word "voice" and an infinite CPU
// percentage as null. The first raw string needs the delimiter j because its text contains `)"`.
TEST(EventJson, WriterErrorIqRecordingTcpSinkAndProcessStats) {
  EXPECT_EQ(to_json(EngineEvent{WriterError{"/o/a.jsonl", "Is a directory (os error 21)"}}),
            R"j({"type":"writer_error","path":"/o/a.jsonl","message":"Is a directory (os error 21)"})j");
  EXPECT_EQ(to_json(EngineEvent{IqRecordingStatus{"r1", false, std::nullopt, std::nullopt, 0, 0}}),
            R"({"type":"iq_recording","radio_id":"r1","recording":false,"trigger":null,"path":null,"bytes":0,)"
            R"("dropped_chunks":0})");
  EXPECT_EQ(to_json(EngineEvent{IqRecordingStatus{"r1", true, IqTrigger::Voice, "/o/iq/x.cu8", 1024, 2}}),
            R"({"type":"iq_recording","radio_id":"r1","recording":true,"trigger":"voice","path":"/o/iq/x.cu8",)"
            R"("bytes":1024,"dropped_chunks":2})");
  EXPECT_EQ(to_json(EngineEvent{TcpSinkStatus{"127.0.0.1:35263", false, std::nullopt, 5}}),
            R"({"type":"tcp_sink_status","target":"127.0.0.1:35263","connected":false,"last_error":null,"dropped":5})");
  EXPECT_EQ(to_json(EngineEvent{TcpSinkStatus{"h:1", true, "refused", 0}}),
            R"({"type":"tcp_sink_status","target":"h:1","connected":true,"last_error":"refused","dropped":0})");
  EXPECT_EQ(to_json(EngineEvent{ProcessStats{250.0f, 8}}), R"({"type":"process_stats","cpu_percent":250.0,"cores":8})");
  EXPECT_EQ(to_json(EngineEvent{ProcessStats{kInf, 1}}), R"({"type":"process_stats","cpu_percent":null,"cores":1})");
}

TEST(EventJson, FrameAndEventCarryTheirRecordLine) {
  FrameRecord frame;
  frame.ts = "2024-05-01T11:03:04.500+09:00";
  frame.radio = "r1";
  frame.ch = "c1";
  frame.standard = "t61-n";
  frame.freq_hz = 154500000;
  frame.si = 96000;
  frame.kind = "traffic";
  frame.part = T61Part{2, RichRecord{std::nullopt, true, "ab"}, "00ff", std::nullopt, std::nullopt};
  const std::string text = to_json(EngineEvent{FrameEvent{"r1", "c1", frame}});
  // A frame event embeds the record's own JSON line unchanged under "rec".
  EXPECT_EQ(text, R"({"type":"frame","radio_id":"r1","channel_id":"c1","rec":)" + to_json_line(frame) + "}");
  // The part's two absent trailing fields are left out entirely, while the rich record's absent
  // mode is written as null.
  EXPECT_EQ(to_json_line(frame),
            R"({"ts":"2024-05-01T11:03:04.500+09:00","radio":"r1","ch":"c1","standard":"t61-n","freq_hz":154500000,)"
            R"("si":96000,"kind":"traffic","sw_hd":2,"rich":{"mode":null,"crc_ok":true,"raw_hex":"ab"},"tch_hex":"00ff"})");

  EventRecord ev;
  ev.ts = "t";
  ev.radio = "r1";
  ev.ch = "c1";
  ev.standard = "t102-s";
  ev.si = 1;
  ev.kind = "call_start";
  ev.summary = "通話開始";
  ev.detail = json::Value::object();
  ev.detail["b"] = 1;
  ev.detail["a"] = 0.5;
  // Detail members come out sorted by key, "a" before "b", whatever order they were set in.
  EXPECT_EQ(to_json(EngineEvent{RecordEvent{"r1", "c1", ev}}),
            R"({"type":"event","radio_id":"r1","channel_id":"c1","rec":{"ts":"t","radio":"r1","ch":"c1",)"
            R"("standard":"t102-s","si":1,"kind":"call_start","summary":"通話開始","detail":{"a":0.5,"b":1}}})");
}

TEST(EventJson, StringEscapes) {
  EXPECT_EQ(to_json(EngineEvent{WriterError{"a\"b\\c\nd\x01" "e", "日本語/\x7f\t\b\f\r"}}),
            "{\"type\":\"writer_error\",\"path\":\"a\\\"b\\\\c\\nd\\u0001e\","
            "\"message\":\"日本語/\x7f\\t\\b\\f\\r\"}");
}

// Values between the switch points are written in plain notation, with ".0" on whole values.
// Beyond them a bare exponent is used, with no "+" and no leading zeros. For f32 the switches lie
// between 1e-7 and 1e-6 and between 9.5e12 and 1.5e13; for f64 they lie between 1e-6 and 1e-5 and
// between 1e15 and 1e16. 49.6f prints in its shortest float form.
TEST(EventJson, FloatForms) {
  const struct {
    float value;
    const char* text;
  } f32[] = {
      {0.1f, "0.1"},          {12345678.0f, "12345678.0"}, {1e-7f, "1e-7"},   {1e-6f, "0.000001"},
      {1.5e13f, "1.5e13"},    {9.5e12f, "9500000000000.0"}, {-3.0f, "-3.0"}, {0.0f, "0.0"},
      {49.6f, "49.6"},        {-kInf, "null"},
  };
  for (const auto& c : f32) {
    std::string out;
    append_event_f32(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
  const struct {
    double value;
    const char* text;
  } f64[] = {
      {0.1, "0.1"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {2048000.0, "2048000.0"}, {std::nan(""), "null"},
  };
  for (const auto& c : f64) {
    std::string out;
    append_event_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.value;
  }
}

// The bus delivers events in send order. Once the only receiver is destroyed, send returns 0
// instead of failing.
TEST(EventBus, ReceiversSeeEventsInOrderAndSendsWithoutReceiversAreNoError) {
  auto [tx, rx] = make_event_bus();
  EXPECT_EQ(tx.capacity(), kEventBusCapacity);
  tx.send(EngineEvent{ProcessStats{1.0f, 1}});
  tx.send(EngineEvent{ProcessStats{2.0f, 1}});
  EXPECT_EQ(std::get<ProcessStats>(rx.try_recv()->value).cpu_percent, 1.0f);
  EXPECT_EQ(rx.try_recv()->type_word(), "process_stats");
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(EngineEvent{ProcessStats{}}), 0u);
}

}  // namespace
}  // namespace zyr::engine
