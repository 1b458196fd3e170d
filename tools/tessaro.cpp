// tessaro: creates, inspects and starts simulated modules.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "module/module.h"

int main(int argc, char** argv) {
    CLI::App app{"tessaro - the simulated Tessaro module"};
    app.require_subcommand(1);
    std::string dir;
    auto* info = app.add_subcommand("info", "Show a module");
    info->add_option("DIR", dir, "module directory")->required();
    CLI11_PARSE(app, argc, argv);
    try {
        sim::Module m(dir);
        std::cout << m.profile().dump();
    } catch (const sim::ModuleError& e) {
        std::fprintf(stderr, "tessaro: %s\n", e.what());
        return 1;
    }
    return 0;
}
