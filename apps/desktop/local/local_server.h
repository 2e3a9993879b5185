#pragma once
// Start of the local server: data folder, store, desktop.json, the loopback
// port, the session token, AppState, the router and the background tasks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/runtime.h"

namespace brantle::local {

// The shared state of the running server, or the message for the shell's
// start-failure page.
using StartResult = std::expected<std::shared_ptr<AppState>, std::string>;

// Starts the server on `runtime` with the data folder `data_dir`. Binding
// is the only wait; the tasks it starts run on the runtime's workers and
// live until the runtime ends.
// `credentials` keeps the device token (the Secret Service in the program,
// an in-memory store in tests).
// `catalog` replaces the built-in speech-model catalog (the test tool only).
// `audio` is what meetings are recorded with (PulseAudio in the program; no
// capture means no device; no time source means the system clocks).
StartResult start_local_server(Runtime& runtime, const std::filesystem::path& data_dir,
                               std::shared_ptr<platform::CredentialStore> credentials,
                               std::shared_ptr<const ModelCatalog> catalog = nullptr, AudioState audio = {});
// The same, for the shell's setup step on the main thread: returns once the
// server is started (or failed).
StartResult run_local_server(Runtime& runtime, const std::filesystem::path& data_dir,
                             std::shared_ptr<platform::CredentialStore> credentials,
                             std::shared_ptr<const ModelCatalog> catalog = nullptr, AudioState audio = {});

// A BRANTLE_DESKTOP_PORT value: an optional "+" and decimal digits up to
// 65535 (leading zeros allowed, 0 = the system chooses); anything else none.
std::optional<std::uint16_t> parse_port(std::string_view text);
// 32 bytes from the secure random source as 64 lower-case hex digits;
// none when the random source fails.
std::optional<std::string> draw_session_token();
// "http://127.0.0.1:{port}/__brantle/start?key={token}": carries the secret,
// so it goes only to the window (or the headless tool's standard output).
std::string start_url(const AppState& state);

}  // namespace brantle::local
