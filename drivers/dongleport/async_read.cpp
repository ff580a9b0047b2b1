// The streaming reader's thread and its handle. The thread alone touches the dongle from
// the start on; commands are applied with every transfer drained, so that the bytes of
// one generation were all taken with the same settings.

#include "dongleport/async_read.hpp"

#include "platform/log/log.hpp"

#include <chrono>

namespace dongleport {

namespace {

// Each wait for a completed transfer is bounded by this, so the loop returns to the stop flag and
// the command queue even when no transfer completes.
constexpr std::chrono::milliseconds kWait{100};

// Cancels everything in flight and waits for it to come back; the buffers are returned.
std::vector<std::vector<std::uint8_t>> drain(zyr::usb::BulkInStream& stream) {
  std::vector<std::vector<std::uint8_t>> buffers;
  stream.cancel_all();
  // Every completion the stream returns hands back its buffer. The loop ends only once nothing is
  // pending, however many 100 ms waits that takes.
  while (stream.pending() > 0) {
    if (auto c = stream.wait(kWait)) buffers.push_back(std::move(c->buffer));
  }
  return buffers;
}

RtlResult<> apply_command(RtlDevice& dev, const ReaderCommand& command) {
  // Dispatches on the command's alternative. Anything that is neither a frequency nor a rate must
  // be SetGain, since the variant holds only these three.
  if (const auto* c = std::get_if<SetCenterFreq>(&command)) return dev.set_center_freq(c->frequency);
  if (const auto* c = std::get_if<SetSampleRate>(&command)) return dev.set_sample_rate(c->rate);
  return dev.set_tuner_gain(std::get<SetGain>(command).gain);
}

}  // namespace

void AsyncReader::run(RtlDevice dev, std::unique_ptr<zyr::usb::BulkInStream> stream,
                      std::shared_ptr<detail::Channel<detail::CommandRequest>> commands,
                      std::shared_ptr<detail::Channel<ReaderMessage>> data, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<std::atomic<std::size_t>> queued,
                      std::shared_ptr<std::atomic<std::uint64_t>> dropped) {
  // A submission that fails is a transfer error like any other: it ends the stream and
  // reaches the consumer as the last message, rather than leaving it waiting on nothing.
  auto fail = [&](const zyr::usb::Error& e) { data->send(std::unexpected(RtlError::usb(e))); };

  try {
    bool failed = false;
    // Fills the pipeline with 15 transfers of 262144 bytes each. If one submission fails, those
    // already in flight are collected before the error is sent, and the main loop is skipped.
    for (std::size_t i = 0; i < READER_TRANSFERS && !failed; ++i) {
      if (auto r = stream->submit(std::vector<std::uint8_t>(READER_BUFFER_LEN)); !r) {
        drain(*stream);
        fail(r.error());
        failed = true;
      }
    }
    std::uint64_t generation = 0;
    while (!failed) {
      // Ends once no transfer is pending or the stop flag is set.
      if (stream->pending() == 0 || stop->load()) break;

      // A command is applied with no transfer in flight: the buffers are drained and kept, the
      // setting changed and the device buffer reset. Only then are the same buffers resubmitted,
      // so samples tagged with the new generation were all read after the change.
      if (auto request = commands->try_recv()) {
        auto kept = drain(*stream);
        // A rejected command leaves the generation unchanged, and streaming resumes with the kept
        // buffers. A failed buffer reset instead ends the reader after replying.
        if (auto r = apply_command(dev, request->command); !r) {
          request->reply.set_value(std::unexpected(r.error()));
        } else if (auto f = dev.reset_buffer(); !f) {
          request->reply.set_value(std::unexpected(
              RtlError::other(fmt::format("failed to reset buffer after reconfiguration: {}", f.error()))));
          break;
        } else {
          // Generations count applied commands from 0. After the first retune, the reply, the
          // Reconfigured event and every later Samples message all carry 1.
          ++generation;
          request->reply.set_value(generation);
          if (!data->send(ReaderEvent{Reconfigured{request->command, generation}})) break;
        }
        // A stop requested while the command ran is honoured before anything is resubmitted.
        if (stop->load()) break;
        for (auto& buffer : kept) {
          if (auto r = stream->submit(std::move(buffer)); !r) {
            drain(*stream);
            fail(r.error());
            failed = true;
            break;
          }
        }
        continue;
      }

      auto done = stream->wait(kWait);
      // A wait that times out goes round again to check stop and the command queue.
      if (!done) continue;
      if (done->error) {
        drain(*stream);
        fail(*done->error);
        break;
      }
      if (done->length > 0) {
        // Admission against READER_MAX_QUEUED needs no lock, because a failed compare-exchange
        // reloads q. With 29 queued, one message is admitted and the count becomes 30; at 30 the
        // loop never runs and the block counts as dropped.
        std::size_t q = queued->load();
        bool admitted = false;
        while (q < READER_MAX_QUEUED) {
          if (queued->compare_exchange_weak(q, q + 1)) {
            admitted = true;
            break;
          }
        }
        if (admitted) {
          // Only the first `length` bytes are copied; the full-size buffer goes back into flight.
          std::vector<std::uint8_t> bytes(done->buffer.begin(),
                                          done->buffer.begin() + std::ptrdiff_t(done->length));
          if (!data->send(ReaderEvent{Samples{std::move(bytes), generation}})) {
            // The consumer has gone, so the admission is undone to keep the count matching what is
            // actually queued.
            queued->fetch_sub(1);
            break;
          }
        } else {
          dropped->fetch_add(1);
        }
      }
      // Zero-length completions skip the queue, but their buffer is still resubmitted.
      if (auto r = stream->submit(std::move(done->buffer)); !r) {
        drain(*stream);
        fail(r.error());
        break;
      }
    }
  } catch (const std::exception& e) {
    zyr::log::error("dongleport", "async reader ended abnormally: {}", e.what());
  } catch (...) {
    zyr::log::error("dongleport", "async reader ended abnormally");
  }

  // Runs on every exit path: transfers are collected, the endpoint is freed and stop is set so
  // that control() refuses new commands, then the baseband is shut down. The catch still sets stop
  // if any of this throws.
  try {
    drain(*stream);
    stream.reset();  // releases the endpoint
    stop->store(true);
    (void)dev.deinit_baseband();
  } catch (...) {
    stop->store(true);
  }
  // Commands not yet taken are never answered: their callers learn the reader stopped.
  commands->close_receiver();
}

// Consumes the device. On success the thread owns it, and the returned handle only shares the
// channels and counters with the thread.
RtlResult<AsyncReader> RtlDevice::start_async() && {
  RtlDevice dev(std::move(*this));  // dropped, and so powered down, when starting fails
  if (!dev.interface) return std::unexpected(RtlError::other("USB interface has not been claimed"));
  auto stream = dev.interface->device().open_bulk_in(dev.interface->number(), READER_ENDPOINT);
  if (!stream) return std::unexpected(RtlError::usb(stream.error()));

  AsyncReader reader;
  reader.commands_ = std::make_shared<detail::Channel<detail::CommandRequest>>();
  reader.data_ = std::make_shared<detail::Channel<ReaderMessage>>();
  reader.stop_ = std::make_shared<std::atomic<bool>>(false);
  reader.queued_ = std::make_shared<std::atomic<std::size_t>>(0);
  reader.dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  try {
    // Each shared pointer is copied into the thread, so the channels and counters live as long as
    // whichever of the thread and the handle lasts longer.
    reader.thread_ = std::thread(&AsyncReader::run, std::move(dev), std::move(*stream), reader.commands_,
                                 reader.data_, reader.stop_, reader.queued_, reader.dropped_);
  } catch (const std::system_error& e) {
    return std::unexpected(RtlError::io(e.code()));
  }
  return reader;
}

AsyncReader::~AsyncReader() {
  if (!stop_) return;  // moved from
  stop_->store(true);
  // Closing the data channel makes the thread's next send fail, which ends its loop, and frees the
  // messages never taken. The join then also waits for the thread's clean-up.
  data_->close_receiver();
  if (thread_.joinable()) thread_.join();
  commands_.reset();
}

RtlResult<std::uint64_t> AsyncReader::control(ReaderCommand command) {
  // The flag only gives an early refusal. A reader that stops after this check is caught below.
  if (stop_->load()) return std::unexpected(RtlError::other("async reader has stopped"));
  detail::CommandRequest request{std::move(command), {}};
  auto reply = request.reply.get_future();
  if (!commands_->send(std::move(request))) return std::unexpected(RtlError::other("async control channel is closed"));
  try {
    // If the request is discarded unanswered, its promise is destroyed and get() throws, which
    // becomes this error.
    return reply.get();
  } catch (const std::future_error&) {
    return std::unexpected(RtlError::other("async reader stopped before acknowledging control"));
  }
}

std::optional<ReaderMessage> AsyncReader::try_recv() {
  auto message = data_->try_recv();
  // Only Samples were counted on admission, so only they release a slot. Errors and Reconfigured
  // events leave the count alone.
  if (message && message->has_value() && std::holds_alternative<Samples>(**message)) queued_->fetch_sub(1);
  return message;
}

}  // namespace dongleport
