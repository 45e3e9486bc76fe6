// The engine host's message to the user of an offline tool: the text on the error output.
#pragma once

namespace korvane::clas {

// Prints the formatted text to the error output followed by a carriage return; 0.
int show_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvane::clas
