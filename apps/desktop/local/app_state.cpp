#include "apps/desktop/local/app_state.h"

namespace brantle::local {

AppState::AppState(std::filesystem::path dir, std::string tok, std::shared_ptr<Store> st, Prefs p,
                   std::uint16_t bound_port, Runtime& rt)
    : token(std::move(tok)),
      data_dir(std::move(dir)),
      store(std::move(st)),
      prefs(data_dir / "desktop.json", std::move(p)),
      port(bound_port),
      runtime(rt) {}

AppState::~AppState() {
  // Saves still in the pages' update logs are folded into their states, so
  // the next start finds nothing to compact. Best effort: the logs are part
  // of the stored documents either way.
  if (store) (void)store->compact_page_logs();
}

}  // namespace brantle::local
