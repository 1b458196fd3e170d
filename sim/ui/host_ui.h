// What the dialog manager needs from the host system: the terminal.
// POSIX in host_ui_posix.cpp, Win32 in host_ui_win32.cpp.
#pragma once

#include <cstdint>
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
// its newline), 0 none yet, -1 end of input. `epoch`, when given, receives
// the input's epoch the line belongs to (see discard_input).
int read_line(std::string& line, int timeout_ms, uint64_t* epoch = nullptr);
// Puts a line read by read_line back in front of what is still unread, for a
// reader that was not the one it was typed for; dropped instead when the
// input was discarded since it was read (its epoch is over).
void unread_line(const std::string& line, uint64_t epoch);
// Drops everything typed that nobody has read yet, a line begun included:
// a question that appears now was not what it was typed for. Starts a new
// epoch of the input.
void discard_input();
// Creates `path` only if nothing of that name is there; null otherwise.
std::FILE* create_new_file(const std::string& path);

}  // namespace sim::ui::host
