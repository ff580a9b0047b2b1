#pragma once
// A table of commands by name, each synchronous (run on the main thread while the page waits)
// or asynchronous (a task on the runtime), turned into the shell's invoke handler.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace zyr::shell {

class CommandTable {
 public:
  // Answers through the invocation's reply before it returns (or leaves it to be dropped).
  using SyncHandler = std::function<void(Invocation&)>;
  // Owns the invocation; answers whenever it is done.
  using AsyncHandler = std::function<boost::asio::awaitable<void>(Invocation)>;

  enum class Mode { Sync, Async };

  // A name is registered once; a second registration replaces the first.
  void add_sync(std::string name, SyncHandler handler);
  void add_async(std::string name, AsyncHandler handler);
  bool contains(std::string_view name) const;
  std::optional<Mode> mode(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }

  // The invoke handler: an unknown name is not handled; a synchronous command runs at once;
  // an asynchronous one is started on the runtime and the handler returns at once. A handler
  // that throws is logged (without its payload) and its call is answered with the dropped text.
  InvokeHandler handler() const;

 private:
  struct Entry {
    Mode mode;
    SyncHandler sync;
    AsyncHandler async;
  };
  std::map<std::string, Entry, std::less<>> commands_;
};

}  // namespace zyr::shell
