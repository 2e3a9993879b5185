#pragma once
// The first argument that makes the program the transcription worker. Its
// own header: the brantle program's entry checks it before it loads the
// rest of the program.

#include <string_view>

namespace brantle::worker {

inline constexpr std::string_view kWorkerFlag = "--transcribe-meeting";

}  // namespace brantle::worker
