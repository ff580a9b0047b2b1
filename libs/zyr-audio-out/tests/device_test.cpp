// Output device listing over the fake host, and the messages of stream errors.

#include "zyr-audio-out/device.hpp"

#include <gtest/gtest.h>

#include "platform/audio/fake.hpp"
#include "platform/log/log.hpp"

namespace dev = zyr::audio_out::device;
namespace pa = zyr::platform::audio;
using pa::fake::FakeEndpoint;

namespace {

// Builds a fake endpoint with only its id and friendly name set. Every other field keeps the
// FakeEndpoint default, and the plain entries "b" and "a" being listed shows that the default is a
// working render endpoint.
FakeEndpoint render_ep(std::string id, std::string name) {
  return FakeEndpoint{.endpoint_id = std::move(id), .friendly_name = std::move(name)};
}

TEST(ListOutputDevices, RenderEndpointsInOrderWithIdsAndNames) {
  pa::fake::FakeBackend backend;
  auto capture = render_ep("mic", "Microphone");
  capture.flow = pa::DataFlow::Capture;
  auto described = render_ep("desc", "");
  described.friendly_name.reset();
  described.device_desc = "Speakers";
  auto no_id = render_ep("", "Headphones");
  no_id.id_fails = true;
  auto nameless = render_ep("anon", "");
  nameless.friendly_name.reset();
  auto bad_props = render_ep("props", "Props");
  bad_props.properties_fail = true;
  auto bad_flow = render_ep("flow", "Flow");
  bad_flow.data_flow_fails = true;
  auto both_names = render_ep("both", "Friendly");
  both_names.device_desc = "Description";
  // Of these ten endpoints, the capture endpoint and the ones with no name, failing properties or
  // failing data flow are left out. The rest keep their order, and both duplicates of "a" stay.
  backend.set_endpoints({render_ep("b", "B"), capture, described, no_id, nameless, bad_props, bad_flow,
                         both_names, render_ep("a", "A"), render_ep("a", "A")});

  zyr::log::CaptureScope logs;
  const auto list = dev::list_output_devices(backend);
  // A missing friendly name falls back to the device description. An endpoint whose id can't be
  // read uses its name as the id. A friendly name wins over a description.
  EXPECT_EQ(list, (std::vector<dev::AudioDeviceInfo>{{"fake:b", "B"},
                                                     {"fake:desc", "Speakers"},
                                                     {"Headphones", "Headphones"},
                                                     {"fake:both", "Friendly"},
                                                     {"fake:a", "A"},
                                                     {"fake:a", "A"}}));
  EXPECT_TRUE(logs.sink().records().empty());
  // Zero live devices means each device opened while listing was released before the call
  // returned.
  EXPECT_EQ(backend.live_devices(), 0);
}

// Neither an empty host nor any skipped endpoint in the test above writes a log record.
TEST(ListOutputDevices, NoEndpointsGiveAnEmptyListSilently) {
  pa::fake::FakeBackend backend;
  zyr::log::CaptureScope logs;
  EXPECT_TRUE(dev::list_output_devices(backend).empty());
  EXPECT_TRUE(logs.sink().records().empty());
}

TEST(ListOutputDevices, EnumerationFailureIsLoggedAndGivesNothing) {
  pa::fake::FakeBackend backend;
  backend.set_endpoints({render_ep("a", "A")});
  backend.fail_enumeration(pa::Error{"no host"});
  zyr::log::CaptureScope logs;
  EXPECT_TRUE(dev::list_output_devices(backend).empty());
  // One warning carries the backend's error text after the fixed prefix, under the module's log
  // target.
  EXPECT_EQ(logs.sink().count_at(zyr::log::Level::Warn, "出力デバイスの列挙に失敗: no host",
                                 "zyr_audio_out::device::imp"),
            1u);
}

// RouteChanged, RealtimeDenied and Xrun give no message even when they carry text.
// DeviceNotAvailable gives a fixed message and drops its text. The other kinds append the error
// text, or a per-kind description when the text is absent.
TEST(OnStreamError, MessagesByKind) {
  using K = pa::StreamErrorKind;
  struct Case {
    K kind;
    std::optional<std::string> text;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {K::RouteChanged, std::nullopt, std::nullopt},
      {K::RealtimeDenied, "refused", std::nullopt},
      {K::Xrun, std::nullopt, std::nullopt},
      {K::DeviceNotAvailable, "snd_pcm_writei: No such device", "出力デバイスが使えなくなりました"},
      {K::DeviceBusy, std::nullopt,
       "出力デバイスが止まりました: The requested device is temporarily busy. Another application or stream may be "
       "using it."},
      {K::BackendError, "snd_pcm_writei: Input/output error", "出力デバイスが止まりました: snd_pcm_writei: Input/output error"},
      {K::StreamInvalidated, std::nullopt,
       "出力デバイスが止まりました: The stream configuration is no longer valid and must be rebuilt."},
      {K::Other, std::nullopt, "出力デバイスが止まりました: An error occurred."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev::on_stream_error(pa::StreamError{c.kind, c.text}), c.message) << int(c.kind);
  }
}

}  // namespace
