#pragma once
// The in-process server of the meeting tests with the stand-in worker behind
// the transcription queue, and helpers that fabricate meeting folders and
// install a speech model (a file of the catalog's size; only the size
// counts). Jobs still running when a test ends are cancelled and waited for.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "apps/desktop/local/meetings/meetings.h"
#include "apps/desktop/local/transcription/models.h"
#include "apps/desktop/local/transcription/transcription_queue.h"
#include "local/meeting_fixture.h"
#include "local/stand_in_spawner.h"

namespace brantle::testing {

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A UTC instant of 2026-03-<day> at hh:mm:ss.
inline UtcTime march(int day, int hh, int mm = 0, int ss = 0) {
  auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / day} + std::chrono::hours(hh) +
           std::chrono::minutes(mm) + std::chrono::seconds(ss);
  return UtcTime{std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(), 0};
}

class TranscriptionFixture : public MeetingFixture {
 protected:
  TranscriptionFixture() {
    state().spawner = spawner;
    spawner->plan("default", "transcript\n");
  }
  ~TranscriptionFixture() override {
    spawner->release();
    // Running jobs hold the server; end them before it goes.
    auto running = state().transcription.with([](local::TranscriptionQueue& q) {
      q.queue.clear();
      return q.current ? std::optional(q.current->meeting_id) : std::nullopt;
    });
    if (running) (void)local::cancel_transcription(state(), *running);
    EXPECT_TRUE(wait_until([] { return local::transcription_threads_alive() == 0; }, std::chrono::seconds(60)));
  }

  std::filesystem::path meeting_dir(const std::string& id) { return meetings_dir() / id; }

  // A finished meeting with tracks of the given total sizes (none: missing).
  std::filesystem::path make_meeting(const std::string& id, UtcTime started,
                                     std::optional<std::uintmax_t> others = 44 + 32000,
                                     std::optional<std::uintmax_t> me = 44 + 32000,
                                     std::optional<UtcTime> ended = std::nullopt,
                                     std::optional<std::string> app = std::nullopt) {
    auto folder = meeting_dir(id);
    std::filesystem::create_directories(folder);
    write_file(folder / "meeting.json", local::meeting_meta_text(local::Meta{id, app, started, ended}));
    auto track = [&](const char* name, std::optional<std::uintmax_t> size) {
      if (!size) return;
      write_file(folder / name, "");
      std::filesystem::resize_file(folder / name, *size);
    };
    track("others.wav", others);
    track("me.wav", me);
    return folder;
  }

  void install_model(const std::string& id = "base") {
    auto entry = *local::find_model(id);
    auto p = local::model_path(server().dir(), entry);
    std::filesystem::create_directories(p.parent_path());
    write_file(p, "");
    std::filesystem::resize_file(p, entry.size_bytes);
  }
  void remove_model(const std::string& id = "base") {
    std::filesystem::remove(local::model_path(server().dir(), *local::find_model(id)));
  }

  Json status_of(const std::string& id) {
    auto s = local::meeting_transcription_status(state(), id);
    EXPECT_TRUE(s.has_value()) << id;
    return s ? *s : Json();
  }
  std::string state_of(const std::string& id) { return status_of(id).value("state", ""); }
  bool idle() {
    return state().transcription.with(
        [](const local::TranscriptionQueue& q) { return !q.current && q.queue.empty(); });
  }
  Reply transcribe(const std::string& id) { return post("/api/desktop/meetings/" + id + "/transcribe"); }
  Reply cancel(const std::string& id) { return post("/api/desktop/meetings/" + id + "/transcribe/cancel"); }
  void go(const std::string& id) { write_file(meeting_dir(id) / "go", ""); }

  TempDir plans;
  std::shared_ptr<StandInSpawner> spawner = std::make_shared<StandInSpawner>(plans.path());
};

}  // namespace brantle::testing
