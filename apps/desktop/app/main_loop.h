#pragma once
// Tray, menu and global-shortcut changes must happen on the GTK main loop's
// thread; the shell bridge is called from worker threads too.

#include <functional>

namespace brantle::desktop {

// Remembers the calling thread as the one that runs the GTK main loop.
void adopt_main_thread();

// Runs `work` on the main loop's thread and returns when it has run: inline
// on that thread (or when none was adopted), else queued to the loop while
// the caller waits.
void run_on_main(const std::function<void()>& work);

}  // namespace brantle::desktop
