// The recogniser of a build made without whisper.cpp (-DBRANTLE_WHISPER=OFF):
// none, so worker mode answers with its load failure.

#include "apps/desktop/worker/recognizer.h"

namespace brantle::worker {

RecognizerFactory default_recognizer_factory() {
  return [] { return std::unique_ptr<Recognizer>(); };
}

}  // namespace brantle::worker
