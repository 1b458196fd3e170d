// The simulated dialog manager: its front ends (script, terminal, none, and
// in the Windows build win32) and the transcript of UI events. The OS calls themselves
// (DialogBoxIndirectParamW, MessageBoxW, GetOpenFileNameW, ...) are declared in platform/ce.h.
//
// A program run picks its front end at its first UI call (InitCommonControls
// or the first dialog or box): the one --ui names (win32, terminal, none),
// else the script of --ui FILE or --ui-script FILE ("-": standard input),
// else (Windows build) the desktop's windows when a desktop is there, else
// the terminal when standard input is one, else none. --ui win32 with a
// script gives the script's actions to the desktop's windows. The transcript
// goes to standard output, or to --transcript FILE ("-": standard output);
// for a person answering at a terminal that is also standard output, to a
// new file log/transcript-<program>-<n>.txt of the module, named on
// standard error.
#pragma once

#include <cstddef>
#include <string>

namespace sim::ui {

// The front ends of the simulator (ui_internal.h: User).
enum class FrontEnd { Script, Terminal, None };

// Picks the front end and opens the transcript from the process's options.
// A script that cannot be read or parsed, or a transcript file that cannot be
// written, is reported on standard error and ends the process (exit code 2).
void ui_start();

// For tests: sets the front end (a Script's text is parsed here; throws
// ScriptError for a bad one) and sends the transcript into a string.
void configure(FrontEnd front_end, const std::string& script = {});
std::string captured_transcript();
// Script actions not yet used.
size_t script_remaining();

// Drops the front end, the script and the transcript; the next UI call picks
// them again. For tests, between cases, with no dialog open.
void ui_reset();

}  // namespace sim::ui
