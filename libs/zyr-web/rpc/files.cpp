// Output-file methods: the path check, the output listing, paging through JSON Lines files and
// the calls of one business day.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "zyr-app-core/files.hpp"
#include "platform/fs/regular.hpp"
#include "zyr-app-core/ops.hpp"
#include "zyr-app-core/reads.hpp"
#include "zyr-app-core/rpc_args/records.hpp"
#include "zyr-web/rpc/rpc.hpp"

namespace zyr::web::rpc {

namespace ra = app_core::rpc_args;
namespace shapes = app_core::shapes;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 255;

// The length of the white-space character at the front of `s` (ASCII and the Unicode spaces,
// the ideographic one included), or 0.
std::size_t space_at_front(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view kWide[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
      "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : kWide) {
    if (s.starts_with(w)) return w.size();
  }
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a) {
    return 3;
  }
  return 0;
}

bool is_blank(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = space_at_front(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::expected<void, std::string> check_cu8(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string("ファイルが見つかりません"));
  // Only a regular file: opening a FIFO or a device could block the task for ever.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("ファイルではありません"));
  auto opened = zyr::fs::open_regular(path);
  if (opened) return {};
  if (opened.error().kind != zyr::fs::FileError::Kind::os) return std::unexpected(std::string("ファイルではありません"));
  return std::unexpected(
      app_core::ops::unreadable_file_error(std::error_code(opened.error().os_error, std::generic_category())));
}

std::expected<void, std::string> check_dir(const std::string& path) {
  const fs::path p(path);
  for (const auto& part : p) {
    const std::string name = part.string();
    if (name == "/" || name == "." || name == ".." || name.empty()) continue;
    if (name.size() > kMaxNameBytes) {
      return std::unexpected(fmt::format("フォルダの名前が長すぎます（1 つの名前は {} バイトまで）", kMaxNameBytes));
    }
  }
  fs::path at = p;
  for (;;) {
    struct stat st{};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("フォルダではありません: {}", at.string()));
      if (!app_core::ops::probe_output_dir(at.string())) {
        return std::unexpected(fmt::format("書き込めないフォルダです: {}", at.string()));
      }
      return {};
    }
    if (!at.has_relative_path()) break;
    fs::path parent = at.parent_path();
    if (parent == at) break;
    at = std::move(parent);
  }
  return std::unexpected(std::string("フォルダが見つかりません"));
}

}  // namespace

std::expected<void, std::string> check_path_now(shapes::CheckPathKind kind, std::string_view path) {
  if (is_blank(path)) return std::unexpected(std::string("パスを入力してください"));
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("パスに使えない文字が含まれています"));
  if (!path.starts_with('/')) return std::unexpected(std::string("絶対パスで入力してください"));
  const std::string p(path);
  return kind == shapes::CheckPathKind::Cu8 ? check_cu8(p) : check_dir(p);
}

Call check_path(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::CheckPath>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto work = [r = std::move(*rec)] { return check_path_now(r.kind, r.path); };
  auto got = co_await run_blocking(ctx, "check_path", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::reply_unit(std::move(*got)));
}

Call list_output_files(std::shared_ptr<RpcContext> ctx) {
  auto work = [app = ctx->app] {
    return app_core::files::list_output_files(app_core::ops::config_snapshot(*app).output);
  };
  auto got = co_await run_blocking(ctx, "list_output_files", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return answer(shapes::write_output_files(std::move(*got)));
}

namespace {

// Whether others wait for the budget that `share` holds part of.
std::function<bool()> wanted(const std::shared_ptr<app_core::reads::Share>& share) {
  return [held = std::weak_ptr<app_core::reads::Share>(share)] {
    auto s = held.lock();
    return s && s->wanted();
  };
}

}  // namespace

// The page waits for its client's share of the program's read budget before it takes a blocking
// thread (a client that leaves meanwhile gives up its place), and holds it until its body has
// gone out.
Call read_jsonl(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::ReadJsonl>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto share =
      co_await app_core::reads::take_share(*ctx->app, app_core::reads::jsonl_bytes(rec->max_bytes), ctx->reader);
  // The job only borrows the share: this call keeps it, and outlives the job.
  auto work = [app = ctx->app, r = std::move(*rec), share = share.get()] {
    return app_core::files::read_jsonl_json(app_core::ops::config_snapshot(*app).output, r.name, r.offset,
                                            r.max_bytes, share);
  };
  auto got = co_await run_blocking(ctx, "read_jsonl", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto held = wanted(share);
  co_return RpcAnswer{shapes::reply_read_jsonl_text(std::move(*got)), std::move(share), std::move(held)};
}

Call list_calls(std::shared_ptr<RpcContext> ctx, Args args) {
  auto rec = read_args<ra::ListCalls>(std::move(args));
  if (!rec) co_return std::unexpected(std::move(rec.error()));
  auto share = co_await app_core::reads::take_share(*ctx->app, app_core::reads::LISTING_BYTES, ctx->reader);
  auto work = [app = ctx->app, r = std::move(*rec)] {
    return app_core::files::list_calls(app_core::ops::config_snapshot(*app).output, r.business_day, r.replay);
  };
  auto got = co_await run_blocking(ctx, "list_calls", std::move(work));
  if (!got) co_return std::unexpected(std::move(got.error()));
  auto held = wanted(share);
  co_return RpcAnswer{shapes::write_calls(std::move(*got)), std::move(share), std::move(held)};
}

}  // namespace zyr::web::rpc
