#pragma once
// The console's host entries: validating and normalising what the user typed, and turning the
// entries into the list of addresses to listen on.

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zyr::web {

// An IPv4 address as it reads, an IPv6 address in its canonical text, or a lower-cased DNS
// name without its trailing dot; else "IP アドレスかホスト名を指定してください: {}".
std::expected<std::string, std::string> normalize_host(std::string_view entry);

// `entry` without Unicode white space at either end (as normalize_host trims it).
std::string_view trim_host_space(std::string_view entry);

// Four decimal numbers 0 to 255 without leading zeros.
bool is_dotted_ipv4(std::string_view text);

// An IPv4-mapped IPv6 address becomes the plain IPv4 address (same port).
boost::asio::ip::tcp::endpoint canonical_endpoint(const boost::asio::ip::tcp::endpoint& ep);

// The client address whose share of the console's limits a peer draws on: an IPv4 address as it
// is, an IPv6 address's /64 (one site or host hands out the addresses under it at will).
boost::asio::ip::address client_address(const boost::asio::ip::address& peer);

// Appends `ep` unless the list holds it.
void add_unique(std::vector<boost::asio::ip::tcp::endpoint>& list, const boost::asio::ip::tcp::endpoint& ep);

// With 0.0.0.0 listed, every other IPv4 address goes; with ::, every other IPv6 address.
std::vector<boost::asio::ip::tcp::endpoint> prune_wildcards(std::vector<boost::asio::ip::tcp::endpoint> list);

}  // namespace zyr::web
