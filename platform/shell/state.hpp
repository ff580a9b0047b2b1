#pragma once
// Managed state: one shared object of each type, handed over by the set-up hook and looked up
// by type from any thread; a lookup of a type never registered gives the shell's text.

#include <any>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace zyr::shell {

// "state not managed for field `{key}` on command `{command}`; it must be registered before
// the command runs".
std::string missing_state_text(std::string_view command, std::string_view key);

class StateRegistry {
 public:
  // Registers `value` as the state of type T. A type has one state: a second registration
  // changes nothing and gives false.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mu_);
    const std::type_index type(typeid(T));
    for (const auto& e : entries_) {
      if (e.type == type) return false;
    }
    entries_.push_back(Entry{type, std::any(std::shared_ptr<T>(std::move(value)))});
    return true;
  }

  // The state of type T, or none.
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::shared_lock lock(mu_);
    const std::type_index type(typeid(T));
    for (const auto& e : entries_) {
      if (e.type == type) return std::any_cast<std::shared_ptr<T>>(e.value);
    }
    return nullptr;
  }

  // The state of type T for the parameter `key` of `command`, or the missing-state text.
  template <class T>
  std::expected<std::shared_ptr<T>, std::string> get(std::string_view command, std::string_view key) const {
    if (auto v = try_get<T>()) return v;
    return std::unexpected(missing_state_text(command, key));
  }

  // The registered types in the order they were handed over.
  std::vector<std::type_index> order() const {
    std::shared_lock lock(mu_);
    std::vector<std::type_index> out;
    for (const auto& e : entries_) out.push_back(e.type);
    return out;
  }

 private:
  struct Entry {
    std::type_index type;
    std::any value;
  };
  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace zyr::shell
