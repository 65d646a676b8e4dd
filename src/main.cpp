/*
 * Prepares the process heap before main_entry runs, whose result becomes the exit status.
 */
#include "common/memory.hpp"
#include "run_config/driver.hpp"

int main(int argc, char** argv) {
    strovane::common::prepare_process_heap();
    return strovane::run_config::main_entry(argc, argv);
}
