/*
 * Builds the 400 argument refusal, whose message json::rpc_argument_refusal forms from the
 * mismatch text.
 */
#include "zyr-app-core/shapes/read.hpp"

namespace zyr::app_core::shapes {

ApiError argument_error(std::string_view text) {
  return ApiError{kArgumentStatus, json::rpc_argument_refusal(text)};
}

}  // namespace zyr::app_core::shapes
