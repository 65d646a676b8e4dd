#pragma once
// The eight fixed help texts of the command line.
#include <string_view>

namespace strovane::run_config {

enum class HelpTopic { Overview, Modes, Single, Sweep, Batch, Field, Teaching, Thermal };

// The constant text of a topic; it ends with one newline.
std::string_view help_text(HelpTopic topic);

}  // namespace strovane::run_config
