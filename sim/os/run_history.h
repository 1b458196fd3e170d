// The module's run history: every program run on it, whether the module
// started it (CreateProcessW, a power-on's launches) or a person started it
// from the host (the program wrapper), with its command line, its start and
// end in virtual time, how it ended and where its transcript went; and the
// power-ons and power-offs between them.
//
// log/runs.log holds one record a line, fields separated by tabs, texts with
// "\\", "\t", "\n" and "\r" escaped, an absent text written "!" and a present
// one with a leading "=" (so an empty command line is not the same as none):
//   launch PID NS IMAGE CMDLINE          the module starts a program
//   file ID NS IMAGE CMDLINE             the module starts a file that is no
//                                        program here (recorded, nothing runs)
//   start PID NS PROGRAM EXE CMDLINE TRANSCRIPT   a program begins to run
//   end PID NS CODE HOW TRANSCRIPT       it ends: HOW is "exit", "restart
//                                        cold", "power cut at bus access N" ...
//   event NS WHAT                        "power-on", "power-off"
// NS is the module's virtual time in nanoseconds (it starts at 0 with every
// power-on). Each record is one append, so records of concurrent programs
// never mix.
//
// run/started/PID marks a program that has finished starting: it has come to
// wait with nothing to do (an endless wait that does not end at once). The
// module's power-on waits for this, or for the program's end, before it
// starts a program that depends on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {
class Module;
}

namespace sim::os {

// The module (attached) starts program `pid` for `image`.
void history_launch(int pid, std::u16string_view image, std::optional<std::u16string_view> cmdline);
// The module (attached) starts a file that is no program here.
void history_file(unsigned id, std::u16string_view image,
                  std::optional<std::u16string_view> cmdline);
// This process is a program of the attached module and begins to run (from
// process_info()); from now on its end is recorded too.
void history_start();
// A power-on or power-off of module `m` at virtual time `ns`.
void history_event(const Module& m, std::string_view what, uint64_t ns);

// A program of the module that waits with nothing to do has finished
// starting: marks it in run/started/ once (only in a program).
void note_waiting_idle();
// Whether program `pid` of the attached module has marked itself started.
bool program_started(int pid);

struct Run {
    int pid = -1;
    std::string program;                 // host program name; the image's for a file
    std::string image;                   // its module path
    std::optional<std::string> cmdline;  // none: started without one
    bool by_module = false;              // started by the module, not from the host
    bool runs = true;                    // false: a file that is no program here
    unsigned boot = 0;                   // power-ons before it
    uint64_t start_ns = 0;
    std::optional<uint64_t> end_ns;
    std::optional<int> exit_code;
    // "exit", "restart cold", ..., "power-off" (ended by it, no exit code),
    // "running", "gone" (ended without a word: killed on the host), "not
    // run" (a file), "not started" (launched, and it has not begun).
    std::string ended;
    std::string transcript;  // "" for standard output
};

struct HistoryEntry {
    bool is_event = false;
    std::string event;  // for an event: "power-on", "power-off"
    uint64_t ns = 0;    // for an event
    unsigned boot = 0;
    Run run;
};

// The history of the module at `dir`, in the order things began. `alive`
// says whether a program still runs on the module (host pid), for runs
// that have no end recorded; lines that cannot be read are passed over.
std::vector<HistoryEntry> read_history(const std::filesystem::path& dir,
                                       const std::vector<int>& alive);

}  // namespace sim::os
