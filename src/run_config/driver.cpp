#include "run_config/driver.hpp"

#include "common/stdio.hpp"

namespace strovane::run_config {
int main_entry(int, char**) {
    stdio::install_sigpipe_ignore();
    stdio::write_stderr("Error: \"strovane: command line driver not built yet\"\n");
    return 1;
}
}  // namespace strovane::run_config
