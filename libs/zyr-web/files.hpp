#pragma once
// Downloads of call recordings: GET /api/files/{*name} answers the WAV file of a listed name
// (the output folder's own, or "replay/" ones), read on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "zyr-web/server.hpp"

namespace zyr::web {

inline constexpr std::string_view FILES_LOG_TARGET = "zyr_web::files";

// {"error": message}, compact, Content-Type "application/json".
Response json_error(unsigned status, std::string_view message);

}  // namespace zyr::web
