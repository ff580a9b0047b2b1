#pragma once
// The shell's toolkit on Linux: GTK 3 windows holding WebKitGTK 4.1 views that load the
// program's pages from its own URI scheme, the GLib main loop, native dialogs, the clipboard
// and the system's URI handler.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/assets.hpp"
#include "platform/shell/shell.hpp"

namespace zyr::shell {

struct GtkOptions {
  std::shared_ptr<const AssetTable> assets;  // the placeholder page when none
  // Where the views keep their storage (local storage of the pages); created 0700. Nothing is
  // kept on disk when empty.
  std::filesystem::path data_dir;
  std::string product_name = "Meridane Receiver";
};

// Connects to the display once per process; false when there is none.
bool gtk_available();

// The toolkit backend, on the calling thread, which becomes the main thread. Fails when there
// is no display.
std::expected<std::unique_ptr<Backend>, std::string> make_gtk_backend(GtkOptions options);

// A modal error box with one OK button and no owner window, shown until the user closes it;
// false (nothing shown) when there is no display.
bool show_error_box(const std::string& title, const std::string& text);

// The paths of a text/uri-list of dropped files (file: addresses only).
std::vector<std::string> dropped_paths(std::string_view uri_list);

// What a window tells its page of a drag of files over it. The toolkit hands over the
// dragged data whenever the web view asks for it, on entering as well as on the drop; only a
// drop gives the page paths, at the drop's position, once both the drop and its data are
// there. A drag is known by its toolkit object (`drag`); a new one starts afresh.
class DragTracker {
 public:
  // The pointer moved over the window: Enter the first time, Over after that.
  std::optional<DragEvent> motion(const void* drag, int x, int y);
  // The pointer left the window (the toolkit says so just before a drop, too).
  std::optional<DragEvent> leave(const void* drag);
  // The button was let go over the window.
  std::optional<DragEvent> drop(const void* drag, int x, int y);
  // The dragged data arrived.
  std::optional<DragEvent> data(const void* drag, std::vector<std::string> paths);

 private:
  std::optional<DragEvent> deliver();

  const void* drag_ = nullptr;
  bool inside_ = false;
  std::optional<std::vector<std::string>> paths_;
  std::optional<std::pair<int, int>> dropped_at_;
};

}  // namespace zyr::shell
