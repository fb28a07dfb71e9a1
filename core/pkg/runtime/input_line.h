// Reading what a person types: a line of input, and a secret line typed
// without echo. Both read the descriptor one byte at a time, so nothing after
// the line end is taken (a later prompt gets the next line), and both give
// up when ctx is cancelled: the programs block SIGINT and cancel a context on
// it, so Ctrl-C at a prompt must wake the read and restore the echo.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "core/pkg/runtime/context.h"
#include "core/pkg/runtime/error.h"

namespace ostrel {

// Whether fd is a terminal (someone can type at it).
bool IsTerminal(int fd);

// One line from fd without its "\n" or "\r\n"; the text before the end of
// input when that comes first. Errors: ctx's error once it is cancelled,
// "no input" at the end of input before any byte, "read: <reason>".
Result<std::string> ReadInputLine(const Context& ctx, int fd);

// When fd is a terminal: writes prompt to prompt_out, reads one line with
// echo turned off, restores the terminal's settings on every way out and
// ends the prompt's line. Otherwise reads one line without a prompt (piped
// or redirected input). Errors as ReadInputLine.
Result<std::string> ReadSecretLine(const Context& ctx, int fd, std::string_view prompt, std::FILE* prompt_out);

}  // namespace ostrel
