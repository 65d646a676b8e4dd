#include "run_config/driver.hpp"

int main(int argc, char** argv) { return strovane::run_config::main_entry(argc, argv); }
