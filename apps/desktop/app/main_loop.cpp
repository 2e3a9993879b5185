/*
 * Lets any thread run a function on the thread recorded by adopt_main_thread. Calls from that
 * thread, or made before any thread was adopted, run inline on the caller. Other calls are queued
 * to GLib's default main context, and the caller blocks until the function has run there.
 */
#include "apps/desktop/app/main_loop.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace brantle::desktop {
namespace {

std::atomic<std::thread::id> g_main_thread{};

struct Call {
  std::function<void()> work;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_call(gpointer data) {
  // The queue holds its own reference, so a call never outlives its state.
  auto* call = static_cast<std::shared_ptr<Call>*>(data);
  (*call)->work();
  {
    // done is set under the mutex so the waiter cannot check it, miss the change and then sleep
    // past the notify.
    std::lock_guard hold((*call)->mu);
    (*call)->done = true;
  }
  (*call)->cv.notify_all();
  return G_SOURCE_REMOVE;
}

}  // namespace

void adopt_main_thread() { g_main_thread = std::this_thread::get_id(); }

void run_on_main(const std::function<void()>& work) {
  auto main = g_main_thread.load();
  if (main == std::thread::id{} || main == std::this_thread::get_id()) {
    work();
    return;
  }
  auto call = std::make_shared<Call>();
  call->work = work;
  // The heap shared_ptr is deleted by the destroy callback once the source is gone, so Call lives
  // until both this frame and the queue let go.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_call, new std::shared_ptr<Call>(call),
                             [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock hold(call->mu);
  call->cv.wait(hold, [&] { return call->done; });
}

}  // namespace brantle::desktop
