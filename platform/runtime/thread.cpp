/*
 * Implements Thread on raw pthreads. spawn packs the body and name into shared state and hands the
 * new thread a heap-held shared_ptr to it. entry takes that reference, names the thread, runs the
 * body in a catch-all, records any exception and then sets finished. The Thread keeps the other
 * reference plus the handle: join reads the panic record after pthread_join, while detach and the
 * destructor just drop it. An empty shared_ptr marks a Thread as not joinable.
 */
#include "platform/runtime/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/panic.hpp"

namespace zyr::runtime {

// The handle is stored as unsigned long and cast back, which needs pthread_t to fit.
static_assert(sizeof(pthread_t) <= sizeof(unsigned long), "pthread_t must fit the handle");

// The state is owned jointly by the Thread and the running thread, so it outlives whichever lets
// go first.
struct Thread::Shared {
  std::move_only_function<void()> body;
  std::string name;
  std::atomic<bool> finished{false};
  bool panicked = false;  // written by the thread before `finished`, read after join
  std::string panic_message;
};

namespace {

constexpr std::size_t kSystemNameBytes = 15;

}  // namespace

void* Thread::entry(void* arg) {
  // The thread owns one reference to the shared state for its whole life.
  std::shared_ptr<Thread::Shared>* holder = static_cast<std::shared_ptr<Thread::Shared>*>(arg);
  // The heap holder exists only to cross the void* boundary. Moving out and deleting it leaves
  // this one owning reference.
  std::shared_ptr<Thread::Shared> sh = std::move(*holder);
  delete holder;
  set_current_thread_name(sh->name);
  try {
    sh->body();
  } catch (const std::exception& e) {
    sh->panicked = true;
    sh->panic_message = e.what();
  } catch (...) {
    sh->panicked = true;
    sh->panic_message = "不明な panic";
  }
  sh->body = nullptr;  // release what the body captured before the thread counts as finished
  if (sh->panicked) {
    try {
      // A throwing logger is swallowed so that nothing escapes the thread's start routine.
      log::error("zyr_runtime", "スレッド {} が panic で終わった: {}", sh->name, sh->panic_message);
    } catch (...) {
    }
  }
  // Release ordering pairs with is_finished's acquire load, publishing the body's effects.
  sh->finished.store(true, std::memory_order_release);
  return nullptr;
}


std::string thread_name_for_system(std::string_view name) {
  if (name.size() <= kSystemNameBytes) return std::string(name);
  std::size_t cut = kSystemNameBytes;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;  // inside a character
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), thread_name_for_system(name).c_str());
}

std::string current_thread_name() {
  // On error the function returns an empty string.
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    // A thread this object already owns is detached first; the source is left without state and
    // with handle 0.
    if (joinable()) detach();
    shared_ = std::move(o.shared_);
    handle_ = std::exchange(o.handle_, 0);
    name_ = std::move(o.name_);
  }
  return *this;
}

Thread::~Thread() {
  if (joinable()) detach();
}

std::expected<Thread, std::string> Thread::spawn(std::string_view name, std::size_t stack_size,
                                                 std::move_only_function<void()> body) {
  auto sh = std::make_shared<Shared>();
  sh->body = std::move(body);
  sh->name = std::string(name);

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  const long page_l = sysconf(_SC_PAGESIZE);
  // The page size falls back to 4096 when sysconf gives no size.
  const std::size_t page = page_l > 0 ? std::size_t(page_l) : 4096;
  std::size_t stack = stack_size < std::size_t(PTHREAD_STACK_MIN) ? std::size_t(PTHREAD_STACK_MIN) : stack_size;
  // The size is rounded up to whole pages; with 4096-byte pages, 10000 becomes 12288.
  stack = (stack + page - 1) / page * page;
  int rc = pthread_attr_setstacksize(&attr, stack);
  pthread_t handle{};
  // The heap shared_ptr keeps the state alive until entry takes it. If pthread_create fails, the
  // thread never saw it, so it is deleted here.
  auto* holder = new std::shared_ptr<Shared>(sh);
  // When setting the stack size failed, pthread_create is skipped and that error is reported.
  if (rc == 0) rc = pthread_create(&handle, &attr, &Thread::entry, holder);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete holder;
    return std::unexpected(std::string(std::strerror(rc)));
  }
  Thread t;
  t.shared_ = std::move(sh);
  t.handle_ = static_cast<unsigned long>(handle);
  t.name_ = std::string(name);
  return t;
}

bool Thread::is_finished() const {
  // A Thread without state (joined, detached or moved-from) counts as finished.
  return !shared_ || shared_->finished.load(std::memory_order_acquire);
}

std::expected<void, ThreadPanic> Thread::join() {
  invariant(joinable(), "join of a thread that is not joinable");
  invariant(static_cast<unsigned long>(pthread_self()) != handle_, "a thread cannot join itself");
  // After pthread_join, the thread's plain writes to panicked and panic_message are visible here.
  pthread_join(static_cast<pthread_t>(handle_), nullptr);
  auto sh = std::move(shared_);
  handle_ = 0;
  if (sh->panicked) return std::unexpected(ThreadPanic{sh->panic_message});
  return {};
}

void Thread::detach() {
  if (!joinable()) return;
  // Only this reference is dropped; the running thread keeps its own until entry returns.
  pthread_detach(static_cast<pthread_t>(handle_));
  shared_.reset();
  handle_ = 0;
}

}  // namespace zyr::runtime
