#pragma once
namespace strovane::run_config {
// Process entry: runs run_cli on argv[1..] and turns its result into the exit status.
int main_entry(int argc, char** argv);
}
