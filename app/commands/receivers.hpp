#pragma once
// The receiver queries: list_devices (every front end the input layer finds), rtl_gains (one
// dongle's gain steps) and soapy_caps (one SoapySDR device's capabilities). Each runs its
// input-layer call as one blocking task of its own and needs no application state.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/runtime/pool.hpp"
#include "platform/shell/commands.hpp"
#include "zyr-sdr/device/device.hpp"
#include "zyr-sdr/soapy/mod.hpp"
#include "zyr-sdr/source.hpp"

namespace zyr::app::commands {

// The input layer's three queries; each is called on a blocking thread.
struct ReceiverQueries {
  std::function<sdr::DeviceList()> enumerate;
  std::function<sdr::SourceResult<std::vector<float>>(const std::string& serial)> rtl_gains;
  std::function<sdr::SourceResult<sdr::soapy::SoapyCapabilities>(
      const std::string& driver, const std::string& serial, const std::map<std::string, std::string>& args)>
      soapy_caps;
};

// The process's own: the system's USB bus and vendor libraries.
ReceiverQueries system_receiver_queries();

// How a query task that gave no result ended: "task {} panicked with message {}", "task {}
// panicked" (no message) or "task {} was cancelled"; `task` numbers the queries of the process.
std::string failed_task_text(std::uint64_t task, const runtime::JoinError& error);

// "列挙が中断しました: {}": the one error of a listing whose task failed.
std::string enumeration_interrupted_text(std::string_view how);

void register_receiver_commands(shell::CommandTable& table, ReceiverQueries queries = system_receiver_queries());

}  // namespace zyr::app::commands
