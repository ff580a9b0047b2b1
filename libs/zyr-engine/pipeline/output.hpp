#pragma once
// Appending to a pass's batch: events and voice blocks go into one ordered output list.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "zyr-engine/recording/jsonl.hpp"

namespace zyr::engine {

// A detail number, or null when it is not finite (JSON has no NaN or infinity).
inline ::zyr::json::Value finite_or_null(double v) {
  return std::isfinite(v) ? ::zyr::json::Value(v) : ::zyr::json::Value(nullptr);
}

inline void push_event(ChannelBatch& batch, EventRecord rec) {
  batch.outputs.emplace_back().value.emplace<EventRecord>(std::move(rec));
}

inline void push_pcm(ChannelBatch& batch, std::vector<std::int16_t> pcm) {
  batch.outputs.emplace_back().value.emplace<std::vector<std::int16_t>>(std::move(pcm));
}

// Appends `more` to `batch`, keeping both orders.
inline void append_batch(ChannelBatch& batch, ChannelBatch more) {
  for (auto& f : more.frames) batch.frames.push_back(std::move(f));
  for (auto& o : more.outputs) batch.outputs.push_back(std::move(o));
}

}  // namespace zyr::engine
