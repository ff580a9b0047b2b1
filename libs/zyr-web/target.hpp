#pragma once
// Request targets (RFC 9112, 3.2): the path a request is routed by, and the authority that an
// absolute-form target names. The router, the guard and the front end's files all decide on
// these, so that no two of them read one target differently.

#include <string_view>

namespace zyr::web {

// "scheme://authority/path?query" rather than "/path?query" (or "*").
bool is_absolute_form(std::string_view target);

// The authority of an absolute-form target; empty for any other form.
std::string_view target_authority(std::string_view target);

// The target's path without its query, an absolute form's included; "/" when it has none.
std::string_view request_path(std::string_view target);

}  // namespace zyr::web
