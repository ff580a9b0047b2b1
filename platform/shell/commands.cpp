/*
 * Maps command names to sync or async handlers and turns the map into one InvokeHandler. Adding a
 * name again replaces its earlier entry. handler() copies the map, so later additions do not
 * change a handler already installed. Sync handlers run on the invoking thread with the invocation
 * by reference; async ones take it by move into a coroutine spawned on the runtime's executor,
 * whose exception is only logged with the command's name.
 */
#include "platform/shell/commands.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <memory>

#include "platform/log/log.hpp"

namespace zyr::shell {

void CommandTable::add_sync(std::string name, SyncHandler handler) {
  commands_[std::move(name)] = Entry{Mode::Sync, std::move(handler), {}};
}

void CommandTable::add_async(std::string name, AsyncHandler handler) {
  commands_[std::move(name)] = Entry{Mode::Async, {}, std::move(handler)};
}

bool CommandTable::contains(std::string_view name) const { return commands_.find(name) != commands_.end(); }

std::optional<CommandTable::Mode> CommandTable::mode(std::string_view name) const {
  auto it = commands_.find(name);
  if (it == commands_.end()) return std::nullopt;
  return it->second.mode;
}

InvokeHandler CommandTable::handler() const {
  // The shared const copy lets every copy of the returned function use one snapshot.
  auto table = std::make_shared<const std::map<std::string, Entry, std::less<>>>(commands_);
  return [table](Invocation& inv) -> bool {
    auto it = table->find(inv.command());
    // False for an unknown name, so the caller decides how to answer it.
    if (it == table->end()) return false;
    const Entry& e = it->second;
    if (e.mode == Mode::Sync) {
      e.sync(inv);
      return true;
    }
    // The name is copied before inv is moved into the coroutine, for the completion's log line.
    std::string name = inv.command();
    auto& rt = inv.app().runtime();
    boost::asio::co_spawn(rt.executor(), e.async(std::move(inv)), [name = std::move(name)](std::exception_ptr ex) {
      if (!ex) return;
      try {
        std::rethrow_exception(ex);
      } catch (const std::exception& err) {
        log::error(kShellLogTarget, "コマンド {} が例外で終わった: {}", name, err.what());
      } catch (...) {
        log::error(kShellLogTarget, "コマンド {} が例外で終わった: {}", name, "不明な例外");
      }
    });
    return true;
  };
}

}  // namespace zyr::shell
