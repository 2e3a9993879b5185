#pragma once
// A MicrophoneUsage for tests: every scan returns the names the test set
// last, and scans are counted, so a test sees whether a scan ran at all.

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/platform/microphone_usage.h"

namespace brantle::testing {

class FakeMicrophoneUsage : public platform::MicrophoneUsage {
 public:
  void set_names(std::vector<std::string> names) {
    std::lock_guard hold(mu_);
    names_ = std::move(names);
  }
  std::size_t scans() const {
    std::lock_guard hold(mu_);
    return scans_;
  }
  std::vector<std::string> scan() override {
    std::lock_guard hold(mu_);
    ++scans_;
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
  std::size_t scans_ = 0;
};

}  // namespace brantle::testing
