#include "apps/desktop/local/local_server.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/desktop/local/api_router.h"
#include "apps/desktop/local/background_tasks.h"
#include "apps/desktop/local/documents/room_compaction.h"
#include "apps/desktop/local/env.h"
#include "apps/desktop/local/http/http_server.h"
#include "apps/desktop/local/prefs.h"
#include "apps/desktop/platform/posix_spawner.h"
#include "brantle-core/common/atomic_file.h"
#include "brantle-core/store/files.h"

namespace brantle::local {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::expected<tcp::acceptor, boost::system::error_code> bind_loopback(asio::io_context& io, std::uint16_t port) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(io);
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

// Only the user may read the workspace: the data folder is 0700 and the
// database with its journal files 0600. Returns the existing paths that were
// looser and had to be tightened.
std::vector<std::string> keep_private(const std::filesystem::path& path, std::filesystem::perms wanted) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  const auto others = fs::perms::group_all | fs::perms::others_all;
  if ((st.permissions() & others) == fs::perms::none) return {};
  fs::permissions(path, wanted, fs::perm_options::replace, ec);
  if (ec) return {};
  return {path.string()};
}

// A background task's failure ends that task only.
void spawn_task(Runtime& runtime, asio::awaitable<void> task) {
  asio::co_spawn(runtime.executor(), std::move(task), [](std::exception_ptr) {});
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> draw_session_token() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string start_url(const AppState& state) {
  return fmt::format("http://127.0.0.1:{}/__brantle/start?key={}", state.port, state.token);
}

StartResult start_local_server(Runtime& runtime, const std::filesystem::path& data_dir,
                               std::shared_ptr<platform::CredentialStore> credentials,
                               std::shared_ptr<const ModelCatalog> catalog, AudioState audio) {
  std::error_code ec;
  const bool existed = std::filesystem::exists(data_dir, ec);
  std::filesystem::create_directories(data_dir, ec);
  if (!ec && !std::filesystem::is_directory(data_dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return std::unexpected(fmt::format("Unable to create {}: {}", data_dir.string(), ec.message()));
  constexpr auto kPrivateDir = std::filesystem::perms::owner_all;
  constexpr auto kPrivateFile = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  auto tightened = keep_private(data_dir, kPrivateDir);
  if (!existed) tightened.clear();  // a new folder is simply made private
  // Temporaries of writes a crash interrupted, and part files of attachment
  // fetches and saves it cut short; nothing reads them. A folder that cannot
  // be listed is left for the store's open to report.
  (void)remove_stale_temp_files(data_dir);
  (void)remove_stale_attachment_files(data_dir / kAttachmentFolder);

  const bool db_existed = std::filesystem::exists(data_dir / "workspace.db", ec);
  auto store = open_store(data_dir / "workspace.db");
  if (!store) return std::unexpected(fmt::format("Unable to open the workspace: {}", store.error().text()));
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto path = data_dir / "workspace.db";
    path += suffix;
    // SQLite creates a new database with the default mode: no news then.
    for (auto& p : keep_private(path, kPrivateFile)) {
      if (db_existed) tightened.push_back(std::move(p));
    }
  }
  if (!tightened.empty()) {
    std::fprintf(stderr, "Other users could read the workspace; made private: %s\n",
                 fmt::format("{}", fmt::join(tightened, ", ")).c_str());
  }

  // Saves a crash left in the pages' update logs are folded in now; until
  // then every reader merges them, so nothing depends on this succeeding.
  (void)(*store)->compact_page_logs();

  const auto prefs_path = data_dir / "desktop.json";
  Prefs prefs = read_prefs(prefs_path);

  std::optional<std::uint16_t> chosen;
  if (auto env = env_var("BRANTLE_DESKTOP_PORT")) chosen = parse_port(*env);
  if (!chosen) chosen = prefs.port;

  std::optional<tcp::acceptor> listener;
  if (chosen) {
    // A taken port is not an error: the system picks another one below.
    if (auto bound = bind_loopback(runtime.io(), *chosen)) listener.emplace(std::move(*bound));
  }
  if (!listener) {
    auto bound = bind_loopback(runtime.io(), 0);
    if (!bound) return std::unexpected(fmt::format("Unable to start the local server: {}", bound.error().message()));
    listener.emplace(std::move(*bound));
  }
  boost::system::error_code addr_ec;
  auto local = listener->local_endpoint(addr_ec);
  if (addr_ec) return std::unexpected(addr_ec.message());
  const std::uint16_t port = local.port();

  prefs.port = port;
  // A failed save is not fatal: the server runs with the port in memory.
  (void)save_prefs(prefs_path, prefs);

  auto token = draw_session_token();
  if (!token) return std::unexpected("Unable to start the local server: the secure random source failed");

  auto state = std::make_shared<AppState>(data_dir, std::move(*token), std::move(*store), std::move(prefs), port,
                                          runtime);
  state->credentials = std::move(credentials);
  if (catalog) state->catalog = std::move(catalog);
  if (!audio.time) audio.time = std::make_shared<AsioTimeSource>();
  state->audio = std::move(audio);
  state->spawner = std::make_shared<platform::PosixSpawner>();
  std::shared_ptr<const Router> router = api_router(state);

  spawn_task(runtime, local_server_task(std::move(*listener), router));
  spawn_task(runtime, sync_loop(state));
  spawn_task(runtime, watch_updates(state));
  spawn_task(runtime, watch_meeting_apps(state));
  spawn_task(runtime, compact_room_logs(state));
  return state;
}

StartResult run_local_server(Runtime& runtime, const std::filesystem::path& data_dir,
                             std::shared_ptr<platform::CredentialStore> credentials,
                             std::shared_ptr<const ModelCatalog> catalog, AudioState audio) {
  return start_local_server(runtime, data_dir, std::move(credentials), std::move(catalog), std::move(audio));
}

}  // namespace brantle::local
