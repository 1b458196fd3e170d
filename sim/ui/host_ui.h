// What the dialog manager needs from the host system: the terminal.
// POSIX in host_ui_posix.cpp, Win32 in host_ui_win32.cpp.
#pragma once

#include <cstdio>
#include <string>

namespace sim::ui::host {

// Standard input is a terminal (a person can answer).
bool stdin_is_terminal();
bool is_terminal(std::FILE* f);
// A reader of the transcript that goes away (a closed pipe) must not end the
// process in the middle of its work: later writes just fail. Lines written
// to standard output end with a bare newline on every host.
void ignore_broken_pipe();
// A line from standard input, waiting at most timeout_ms: 1 a line (without
// its newline), 0 none yet, -1 end of input.
int read_line(std::string& line, int timeout_ms);
// Puts a line read by read_line back in front of what is still unread, for a
// reader that was not the one it was typed for.
void unread_line(const std::string& line);

}  // namespace sim::ui::host
