/*
 * HTTP handlers for the transcription settings and the speech models, each answering with the
 * overview built by transcription_overview. The settings PATCH checks a loose body, then changes
 * the prefs in one update. The download POST registers a DownloadProgress in state.downloads under
 * its lock and calls start_download_task only when no entry for that id existed; cancel and delete
 * set the running download's cancelled flag, and delete then unlinks the model file. The overview
 * reads the prefs once, picks the active model with choose_model, and reads downloads and
 * download_errors under their own locks per model.
 */
#include "apps/desktop/local/transcription/transcription.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "apps/desktop/local/api_error.h"
#include "apps/desktop/local/app_state.h"
#include "apps/desktop/local/http/extract.h"
#include "apps/desktop/local/transcription/model_download.h"
#include "apps/desktop/local/transcription/models.h"

namespace brantle::local {
namespace {

// SettingsBody: every member optional, null the same as missing, other
// members ignored.
struct SettingsBody {
  // An empty optional means "leave this preference as it is".
  std::optional<bool> auto_transcribe;
  std::optional<std::string> language;
  std::optional<std::string> model;
};

// Errors from json_body are passed on unchanged; everything after that refuses with unprocessable.
std::expected<SettingsBody, HttpResponse> settings_body(const HttpRequest& req) {
  auto body = json_body(req);
  if (!body) return std::unexpected(body.error());
  if (!body->is_object()) return std::unexpected(unprocessable("expected an object with auto, language and model"));
  SettingsBody out;
  if (auto it = body->find("auto"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(unprocessable("auto: expected a boolean"));
    out.auto_transcribe = it->get<bool>();
  }
  // `slot` points into `out`, so one loop fills both strings. Example: {"language": 5} gives
  // "language: expected a string".
  for (auto [key, slot] : {std::pair{"language", &out.language}, std::pair{"model", &out.model}}) {
    if (auto it = body->find(key); it != body->end() && !it->is_null()) {
      if (!it->is_string()) return std::unexpected(unprocessable(std::string(key) + ": expected a string"));
      *slot = it->get<std::string>();
    }
  }
  return out;
}

HttpResponse get_transcription(HttpRequest&, AppState& state) { return api_response(transcription_overview(state)); }

HttpResponse update_transcription_settings(HttpRequest& req, AppState& state) {
  auto body = settings_body(req);
  if (!body) return error_reply(body.error());
  // Both checks run before anything changes, so a refused body leaves the prefs untouched. The
  // model need only be in the catalog, not installed.
  if (body->language && std::find(std::begin(transcription_languages), std::end(transcription_languages),
                                  *body->language) == std::end(transcription_languages)) {
    return error_reply(ApiError::make(422, "Unknown language"));
  }
  if (body->model && !find_model(*body->model, *state.catalog)) {
    return error_reply(ApiError::make(422, "Unknown model"));
  }
  // Changed and saved under one hold of the prefs lock; an empty body still
  // writes the file.
  auto saved = state.prefs.update([&](Prefs& p) {
    // Since null counts as missing, {"model": null} leaves the stored model unchanged; this route
    // cannot clear it.
    if (body->auto_transcribe) p.transcribe_after_stop = *body->auto_transcribe;
    if (body->language) p.transcription_language = *body->language;
    if (body->model) p.transcription_model = *body->model;
  });
  if (!saved) return error_reply(ApiError::make(500, "Internal error: " + saved.error()));
  return api_response(transcription_overview(state));
}

boost::asio::awaitable<HttpResponse> start_model_download(HttpRequest& req, std::shared_ptr<AppState> state) {
  auto entry = find_model_or_404(req.param("id"), *state->catalog);
  if (!entry) co_return error_reply(entry.error());
  // Already installed: a plain reply with the overview, no download and no 202.
  if (is_model_installed(state->data_dir, *entry)) co_return api_response(transcription_overview(*state));
  auto progress = std::make_shared<DownloadProgress>();
  // One entry per id is what keeps a second task of the same model out.
  bool started = state->downloads.with([&](auto& downloads) {
    if (downloads.contains(entry->id)) return false;
    // A previous failure's message is removed only when a new download really begins, under the
    // downloads lock with the errors lock taken inside it.
    state->download_errors.with([&](auto& errors) { errors.erase(entry->id); });
    downloads.emplace(entry->id, progress);
    return true;
  });
  // When a download of this id already runs, the reply is still 202 and no second task starts.
  if (started) start_download_task(state, *entry, progress);
  co_return HttpResponse::json(202, transcription_overview(*state));
}

// An unknown id gives 404; a model with no running download is not an error.
HttpResponse cancel_model_download(HttpRequest& req, AppState& state) {
  auto entry = find_model_or_404(req.param("id"), *state.catalog);
  if (!entry) return error_reply(entry.error());
  mark_download_cancelled(state, entry->id);
  return api_response(transcription_overview(state));
}

HttpResponse delete_model(HttpRequest& req, AppState& state) {
  auto entry = find_model_or_404(req.param("id"), *state.catalog);
  if (!entry) return error_reply(entry.error());
  // Set under the lock the download renames under, so a download that is
  // about to finish either sees the flag or has renamed before the removal.
  mark_download_cancelled(state, entry->id);
  // A missing file counts as deleted, so removing a model that is not installed still answers with
  // the overview.
  if (::unlink(model_path(state.data_dir, *entry).c_str()) != 0 && errno != ENOENT) {
    int err = errno;
    // Only a file held by a running program is "in use"; anything else is
    // an error of the system that the user should see as it is.
    if (err == EBUSY || err == ETXTBSY) {
      return error_reply(ApiError::make(422, "The model is in use; try again when the transcription has finished"));
    }
    return error_reply(ApiError::make(500, "Internal error: " + std::error_code(err, std::generic_category()).message()));
  }
  return api_response(transcription_overview(state));
}

}  // namespace

Json transcription_overview(AppState& state) {
  // One snapshot, so auto, language, model and the active model all come from the same prefs.
  Prefs prefs = state.prefs.snapshot();
  const ModelCatalog& catalog = *state.catalog;
  std::optional<std::string_view> requested;
  if (prefs.transcription_model) requested = *prefs.transcription_model;
  auto active = choose_model(state.data_dir, requested, catalog);
  Json models = Json::array();
  for (const auto& entry : catalog.models) {
    auto received = state.downloads.with([&](const auto& downloads) -> Json {
      auto it = downloads.find(entry.id);
      if (it == downloads.end()) return nullptr;
      // Null when no download of this model runs; otherwise the running count of received bytes.
      return it->second->received_bytes.load();
    });
    auto error = state.download_errors.with([&](const auto& errors) -> Json {
      auto it = errors.find(entry.id);
      if (it == errors.end()) return nullptr;
      return it->second;
    });
    models.push_back(Json{{"about", entry.about},
                          {"error", std::move(error)},
                          {"id", entry.id},
                          {"installed", is_model_installed(state.data_dir, entry)},
                          {"name", entry.name},
                          {"received_bytes", std::move(received)},
                          {"recommended", entry.recommended},
                          {"size_bytes", entry.size_bytes}});
  }
  // "model" is the preference and "active_model" what choose_model picked: a preferred model that
  // is not installed gives another installed model here, or null when none is.
  return Json{{"active_model", active ? Json(active->id) : Json(nullptr)},
              {"auto", prefs.transcribe_after_stop},
              {"available", true},
              {"language", prefs.transcription_language},
              {"model", prefs.transcription_model ? Json(*prefs.transcription_model) : Json(nullptr)},
              {"models", std::move(models)}};
}

// start_model_download is a coroutine and is registered as it is; the other handlers are wrapped
// by plain_handler.
void register_transcription_routes(Router& r) {
  r.add("/api/desktop/transcription", "GET", plain_handler<get_transcription>());
  r.add("/api/desktop/transcription/settings", "PATCH", plain_handler<update_transcription_settings>());
  r.add("/api/desktop/transcription/models/{id}/download", "POST", start_model_download);
  r.add("/api/desktop/transcription/models/{id}/cancel", "POST", plain_handler<cancel_model_download>());
  r.add("/api/desktop/transcription/models/{id}", "DELETE", plain_handler<delete_model>());
}

}  // namespace brantle::local
