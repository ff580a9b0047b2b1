#pragma once
// A request body while it comes in. From 64 KiB on its bytes lie in a mapping of their own,
// which goes back to the system the moment the body goes: bodies that stop short of their end,
// hundreds at a time, would otherwise leave the program's heap grown by what they held long
// after they have gone.

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/system/errc.hpp>
#include <boost/optional.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zyr::web {

class BodyBytes {
 public:
  // The smallest capacity that gets a mapping of its own.
  static constexpr std::size_t kMappedFrom = 64 * 1024;

  BodyBytes() = default;
  BodyBytes(BodyBytes&& other) noexcept;
  BodyBytes& operator=(BodyBytes&& other) noexcept;
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  ~BodyBytes();

  // Room for `n` bytes in all; false when the system has none.
  bool reserve(std::size_t n);
  // False when the system has no room for them.
  bool append(const void* p, std::size_t n);
  std::string_view view() const { return {data_, size_}; }
  std::size_t size() const { return size_; }
  bool mapped() const { return mapped_; }

 private:
  void release() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// The body type of a request parser that reads into BodyBytes.
struct MappedBody {
  using value_type = BodyBytes;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      ec = {};
      // Room for the announced length at once: a mapping takes memory only as it is filled.
      if (length && !body_.reserve(static_cast<std::size_t>(*length))) ec = no_room();
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        if (!body_.append(b.data(), b.size())) {
          ec = no_room();
          break;
        }
        n += b.size();
      }
      return n;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    static boost::beast::error_code no_room() {
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    value_type& body_;
  };
};

}  // namespace zyr::web
