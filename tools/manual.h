// The manual page vesmora(1), rendered from the command line's own
// definitions (the same that --help prints), so that the two never differ.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace tool {

// The page in roff (man macros): every command with its arguments and
// options as --help gives them, the exit codes, the files and the
// environment.
std::string manual_page(const CLI::App &app);

}  // namespace tool
