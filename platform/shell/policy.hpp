#pragma once
// What pages may do: the program's own origin (scheme "zyr", host "app") and nothing else,
// the content security policy of every page, which navigations go ahead, and which addresses
// the URL opener hands to the system.

#include <string>
#include <string_view>

namespace zyr::shell {

inline constexpr std::string_view APP_SCHEME = "zyr";
inline constexpr std::string_view APP_ORIGIN = "zyr://app";

// Scripts, styles, fonts, media and connections from the program's own origin only (inline
// styles allowed, no inline or evaluated script), no frames, no plug-ins, no forms.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; media-src 'self' data: blob:; connect-src 'self'; worker-src 'self' blob:; "
    "object-src 'none'; frame-src 'none'; child-src 'none'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// The address of a page of the program: "zyr://app/" followed by the page ("index.html").
std::string app_url(std::string_view page);

// True when `uri` is on the program's own origin: "zyr://app" alone, or followed by "/", "?"
// or "#" (so "zyr://app.evil" and "zyr://apple/" are not).
bool is_app_origin(std::string_view uri);

// A navigation of a window goes ahead only to the program's own origin; every other
// navigation, and every request for a new window, is refused.
bool allow_navigation(std::string_view uri);

// The URL opener's scope: an absolute address with the scheme http, https (with a host),
// mailto or tel, in any letter case, with no white space or control character anywhere.
bool opener_allows(std::string_view url);

}  // namespace zyr::shell
