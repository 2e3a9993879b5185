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

}  // namespace brantle::local
