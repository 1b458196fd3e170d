// A process that takes the module's bus lock and keeps it, for the tests of
// a holder that dies with the lock.
//
//   bus_holder --module DIR TAG
//
// Takes the bus lock, writes DIR/TAG.held and holds the lock, in real time,
// until it is killed; it gives up after a minute, so a failed test leaves no
// process behind.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "ce.h"
#include "core/module.h"
#include "core/wstr.h"
#include "devices/hardware.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR lpCmdLine, int) {
    std::istringstream in(sim::to_utf8(lpCmdLine));
    std::string tag;
    if (!(in >> tag)) return 2;
    sim::devices::Hardware::get().lock();
    sim::write_file_atomic((sim::module().dir() / (tag + ".held")).string(), "held\n");
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
}
