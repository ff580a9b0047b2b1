// The checks of a preset body, every problem with its message.

#include "zyr-engine/preset/validate.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <set>

#include "platform/json/utf8.hpp"

namespace zyr::engine {
namespace {

// The code point of the well-formed sequence at `i` (advancing `i`), or none for a stray byte
// (`i` then moves past that byte).
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // Each continuation byte adds six payload bits below the lead byte's bits, so "é" (C3 A9) gives
  // (0x03 << 6) | 0x29 = 0xE9.
  const std::size_t n = json::utf8_sequence_length(s.substr(i));
  if (n == 0) {
    ++i;
    return std::nullopt;
  }
  // Reads relative to the unadvanced `i`, so every use of it must come before `i += n`.
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[i + k]); };
  char32_t c;
  if (n == 1) {
    c = b(0);
  } else if (n == 2) {
    c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F);
  } else if (n == 3) {
    c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
  } else {
    // Otherwise the four-byte form, whose lead byte keeps three payload bits.
    c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
  i += n;
  return c;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Empty, or nothing but white space.
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = next_code_point(s, i);
    // A stray byte makes the text non-blank, so broken UTF-8 is never taken as empty.
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

// Nine punctuation characters, plus C0 controls, DEL and C1 controls (0x7F to 0x9F).
bool is_dropped_from_name(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

// The form in which channel names are compared, the one their file names take: file-name
// characters and control characters dropped, other white space turned into "_".
std::string channel_name_form(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const auto c = next_code_point(name, i);
    if (!c) {
      out.push_back(name[start]);  // names are UTF-8; a stray byte is kept as it is
      continue;
    }
    // Checked before white space, so tab, line feed and 0x85 are removed rather than turned into
    // "_"; only space and the higher white space become "_".
    if (is_dropped_from_name(*c)) continue;
    if (is_white_space(*c)) {
      out.push_back('_');
      continue;
    }
    // Copies the original bytes of the sequence rather than re-encoding the code point.
    out.append(name.substr(start, i - start));
  }
  return out;
}

}  // namespace

bool is_valid_preset_id(std::string_view id) {
  if (id.empty()) return false;
  // Compares bytes, so any non-ASCII byte fails.
  for (const char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<PresetIssue> validate_preset_body(const PresetBody& body) {
  std::vector<PresetIssue> issues;
  const auto whole = [&](std::string message) { issues.push_back({std::nullopt, std::move(message)}); };

  if (is_blank(body.label)) whole("label が空です");
  if (body.center_hz == 0) {
    whole("center_hz は正の整数にしてください");
  } else if (body.center_hz > kMaxPresetFrequencyHz) {
    whole("center_hz は 100 GHz 以下にしてください");
  }
  if (body.channels.empty()) whole("channels を 1 つ以上指定してください");

  // The first use of an id, frequency or name form is kept; each later one gets a duplicate
  // message.
  std::set<std::string> ids;
  std::set<std::uint64_t> freqs;
  std::set<std::string> names;
  for (std::size_t i = 0; i < body.channels.size(); ++i) {
    const Channel& ch = body.channels[i];
    const auto at = [&](std::string message) { issues.push_back({i, std::move(message)}); };

    // An invalid id is never inserted, so a repeated invalid id draws only the format message.
    if (!is_valid_preset_id(ch.id)) {
      at(fmt::format("id は小文字の英数字、-、_ で指定してください: {}", ch.id));
    } else if (!ids.insert(ch.id).second) {
      at(fmt::format("id が重複しています: {}", ch.id));
    }

    if (ch.freq_hz == 0) {
      at("freq_hz は正の整数にしてください");
    } else if (ch.freq_hz > kMaxPresetFrequencyHz) {
      at("freq_hz は 100 GHz 以下にしてください");
    } else if (!freqs.insert(ch.freq_hz).second) {
      at(fmt::format("freq_hz が重複しています: {}", ch.freq_hz));
    }

    // Names clash by their form: "A B" and "A_B" collide, as do "a:b" and "ab"; the message shows
    // the name as given.
    std::string form = channel_name_form(ch.name);
    if (form.empty()) {
      at("name が空、またはファイル名に使えない文字だけです");
    } else if (!names.insert(std::move(form)).second) {
      at(fmt::format("name が重複しています: {}", ch.name));
    }

    if (is_blank(ch.group)) at("group が空です");

    // T102S channels must be Voice, and every other standard must not be Voice.
    const bool allowed = ch.standard == Standard::T102S ? ch.kind == ChannelKind::Voice : ch.kind != ChannelKind::Voice;
    if (!allowed) {
      at(fmt::format("kind {} は standard {} では使えません", kind_text(ch.kind), standard_text(ch.standard)));
    }
  }
  return issues;
}

}  // namespace zyr::engine
