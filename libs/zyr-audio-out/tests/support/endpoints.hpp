// Test helper: a fake output device with its identifier and the name the system shows for it.
#pragma once

#include <string>
#include <utility>

#include "platform/audio/fake.hpp"

namespace zyr::audio_out::test {

inline platform::audio::fake::FakeEndpoint ep(std::string id, std::string name) {
  return platform::audio::fake::FakeEndpoint{.endpoint_id = std::move(id), .friendly_name = std::move(name)};
}

}  // namespace zyr::audio_out::test
