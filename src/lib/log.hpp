#pragma once

#include <string_view>

namespace tarnwick {

// Writes one operational failure line, "[tnwk] <description>\n", to standard error.
void log_line(std::string_view description);

// Writes "[tnwk] <description>: <display text>\n".
void log_line(std::string_view description, std::string_view display_text);

}  // namespace tarnwick
