#include "corvanta/server/serve.hpp"

#include "corvanta/base/log.hpp"

namespace corvanta::server {

int serving_run(Command command) {
    (void)command;
    corvanta::log::install_from_env();
    corvanta::log::error("corvanta_server", "serving isn't available in this build");
    return 1;
}

}  // namespace corvanta::server
