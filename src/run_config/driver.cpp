#include "run_config/driver.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/env.hpp"
#include "common/stdio.hpp"
#include "common/text.hpp"
#include "run_config/help.hpp"
#include "run_config/modes.hpp"
#include "run_config/options.hpp"
#include "solve/drivers/pool.hpp"

namespace strovane::run_config {
namespace {

// The only writes to the process environment besides the preconditioner
// export. They happen on the main thread before any pool or worker exists,
// so no getenv runs concurrently with them.
void export_switches(const CliOptions& o) {
    if (o.assert_symmetry) {
        ::setenv("STROVANE_ASSERT_SYMMETRY", "1", 1);
        stdio::stderr_line("strovane: assert_symmetry=on (integrator per-quadrant hard-assertions)");
    }
    if (o.field_diagnostics) {
        ::setenv("VOLNIX_STROVANE_FIELD_DIAGNOSTICS", "1", 1);
        stdio::stderr_line("strovane: field_diagnostics=on (A_z/B_r airgap spectra)");
    }
}

// Every rotor position keeps its own records (series values, flux linkages,
// slot excitation frames); a count whose records cannot be held is refused
// before anything is read or solved, with the bound of the cogging sweep.
constexpr uint64_t kMaxSweepPositions = 1000000;

// Said when an allocation fails anywhere in a run (std::bad_alloc, or
// std::length_error for a size no container can hold).
constexpr std::string_view kOutOfMemoryLine =
    "Error: \"out of memory: the run needs more memory than this process can allocate\"\n";

// The run's last word is said once: a worker thread that ends the process
// from the terminate handler and the main thread that returns an error can
// race, and only one of them writes its line. The other waits for the
// process to end.
std::atomic_flag g_last_word_said = ATOMIC_FLAG_INIT;

bool claim_last_word() { return !g_last_word_said.test_and_set(); }

[[noreturn]] void wait_for_the_end() {
    for (;;) ::pause();
}

void say_thread_start_failure(const solve::ThreadStartFailure& f) {
    if (f.out_of_memory) stdio::write_stderr(kOutOfMemoryLine);
    else stdio::stderr_line("Error: " + RunError(f.message).debug_form());
}

// Once the run's error line is out the process ends at once, status 1,
// without returning from main: a pool whose thread failed to start may still
// have oneTBB workers starting or leaving its arena, and the static
// destructors (the scheduler's, the pool observer's) must not run under them.
// Every report and line is written straight to its descriptor; only the C
// streams, which the libraries may use, are flushed.
[[noreturn]] void end_after_error() {
    (void)std::fflush(nullptr);
    ::_exit(1);
}

std::terminate_handler g_default_terminate = nullptr;

// An exception that leaves a worker thread (where oneTBB starts further
// threads, and reports one it cannot create by throwing) ends the process
// through std::terminate. A failed thread start or allocation is then said
// as the run's error, status 1, at once: the other threads are stopped
// where they are, nothing else is written. Anything else aborts as before.
[[noreturn]] void on_terminate() {
    if (const std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::bad_alloc&) {
            if (!claim_last_word()) wait_for_the_end();
            stdio::write_stderr(kOutOfMemoryLine);
            ::_exit(1);
        } catch (const std::exception& e) {
            // Naming the pool allocates; with no memory left for that, the
            // failed start was the out-of-memory one (an exception leaving
            // this handler would abort).
            std::optional<solve::ThreadStartFailure> failure;
            try {
                failure = solve::thread_start_failure(e);
            } catch (...) { failure = solve::ThreadStartFailure{true, {}}; }
            if (failure) {
                if (!claim_last_word()) wait_for_the_end();
                try {
                    say_thread_start_failure(*failure);
                } catch (...) { stdio::write_stderr(kOutOfMemoryLine); }
                ::_exit(1);
            }
        } catch (...) {}
    }
    if (g_default_terminate != nullptr) g_default_terminate();
    std::abort();
}

}  // namespace

void apply_refinement_preconditioner(std::optional<std::string_view> preconditioner) {
    if (!preconditioner || !text::is_valid_utf8(*preconditioner)) return;
    std::string choice = text::ascii_lower(text::trim_unicode(*preconditioner));
    if (choice != "ic0" && choice != "jacobi") return;
    ::setenv("STROVANE_PCG_PRECONDITIONER", choice.c_str(), 1);
    stdio::stderr_line("strovane: pcg_preconditioner=" + choice);
}

void apply_config_refinement_flags(const motor::MotorConfig& config) {
    std::optional<std::string_view> choice;
    if (config.solve_params && config.solve_params->linear_solver_preconditioner) {
        choice = *config.solve_params->linear_solver_preconditioner;
    }
    apply_refinement_preconditioner(choice);
}

Result<void, RunError> run_cli(const std::vector<std::string>& arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (!text::is_valid_utf8(arguments[i])) {
            return fail(RunError("command-line argument " + std::to_string(i + 1) + " is not valid UTF-8"));
        }
    }
    auto parsed = CliOptions::from_args_and_env(arguments);
    if (!parsed.ok()) return fail(RunError(std::move(parsed).error()));
    const CliOptions& o = *parsed;
    for (const std::string& line : o.warnings) stdio::stderr_line(line);

    if (o.help) {
        std::string out(help_text(o.help_topic));
        out.push_back('\n');
        stdio::write_stdout(out);
        return {};
    }

    export_switches(o);

    switch (o.mode) {
        case RunMode::Magnetostatic:
            if (o.sweep && !o.batch_input && o.sweep_positions > kMaxSweepPositions) {
                return fail(RunError("rotor sweep would need " + std::to_string(o.sweep_positions) +
                                     " positions (more than " + std::to_string(kMaxSweepPositions) +
                                     "); lower the --sweep count"));
            }
            return run_magnetostatic_mode(o);
        case RunMode::Field:
            if (o.sweep || o.mesh_input || o.batch_input) {
                return fail(RunError("field mode does not support sweep, batch, or motor mesh inputs"));
            }
            return run_field_mode(o);
        case RunMode::Teaching:
            if (o.sweep || o.mesh_input || o.batch_input) {
                return fail(RunError("teaching mode does not support sweep, batch, or imported mesh inputs"));
            }
            return run_teaching_mode(o);
        case RunMode::Thermal:
            if (!truthy_env_value(env::get("VOLNIX_THERMAL_ENABLED"))) {
                return fail(RunError("--mode thermal requires VOLNIX_THERMAL_ENABLED=1"));
            }
            if (o.sweep || o.batch_input) {
                return fail(RunError("thermal mode does not support --sweep or --batch-input yet"));
            }
            return run_thermal_mode(o);
    }
    return fail(RunError("unknown run mode"));
}

int main_entry(int argc, char** argv) {
    stdio::install_sigpipe_ignore();
    std::vector<std::string> args;
    args.reserve(argc > 1 ? static_cast<size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    // An allocation that fails in any stage, on this thread or in a pool task
    // (oneTBB carries a task's exception to the waiting caller), ends the run
    // as an error instead of an abort. The line is a literal: nothing more is
    // allocated to say it.
    // A thread that cannot be started ends the run the same way, with its
    // own line (or the out-of-memory one when memory was what it lacked).
    g_default_terminate = std::set_terminate(on_terminate);
    try {
        auto r = run_cli(args);
        if (!r.ok()) {
            stdio::stderr_line("Error: " + r.error().debug_form());
            end_after_error();
        }
    } catch (const std::bad_alloc&) {
        if (!claim_last_word()) wait_for_the_end();
        stdio::write_stderr(kOutOfMemoryLine);
        end_after_error();
    } catch (const std::length_error&) {
        if (!claim_last_word()) wait_for_the_end();
        stdio::write_stderr(kOutOfMemoryLine);
        end_after_error();
    } catch (const std::exception& e) {
        const auto failure = solve::thread_start_failure(e);
        if (!failure) throw;
        if (!claim_last_word()) wait_for_the_end();
        say_thread_start_failure(*failure);
        end_after_error();
    }
    return 0;
}

}  // namespace strovane::run_config
