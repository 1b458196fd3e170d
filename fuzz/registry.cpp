// The registry's text form: a fuzzed REGEDIT4 text imported into an empty
// registry, and keys and values made through the Reg* calls with fuzzed
// names and data; whatever the registry then holds must survive export,
// import into an empty registry and export again unchanged (the power-on
// restore and `tessaro reg` depend on it).
//
// Input: the text, then optionally "\n--\n" and a key path, "\n--\n" and a
// value name, "\n--\n" and the value's data (REG_SZ when its size is even,
// else REG_BINARY), all made under HKEY_LOCAL_MACHINE.
#include "os/registry.h"

#include <string>

#include "core/module.h"
#include "core/wstr.h"
#include "fuzz_module.h"

namespace {

void empty_registry(const sim::Module& mod) {
    sim::write_file_atomic(mod.registry_file(), "REGEDIT4\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::Module& mod = fuzz::module();
    std::vector<std::string_view> parts = fuzz::split_parts(data, size);
    empty_registry(mod);
    try {
        sim::os::registry_import(parts[0]);
    } catch (const sim::ModuleError&) {
        // A text the parser refuses changes nothing.
        FUZZ_CHECK(sim::os::registry_export() == "REGEDIT4\n");
    }
    if (parts.size() >= 4) {
        std::u16string key = sim::from_utf8(parts[1]);
        std::u16string name = sim::from_utf8(parts[2]);
        std::string_view value = parts[3];
        HKEY h = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, 0, nullptr, &h,
                            &disposition) == ERROR_SUCCESS) {
            DWORD type = value.size() % 2 == 0 ? REG_SZ : REG_BINARY;
            RegSetValueExW(h, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(value.data()),
                           static_cast<DWORD>(value.size()));
            RegCloseKey(h);
        }
    }
    std::string first = sim::os::registry_export();
    empty_registry(mod);
    try {
        sim::os::registry_import(first);
    } catch (const sim::ModuleError& e) {
        fuzz::fail(__FILE__, __LINE__,
                   std::string("the export does not import: ") + e.what() + "\n" + first);
    }
    std::string second = sim::os::registry_export();
    FUZZ_CHECK_MSG(first == second, "export changed by import:\n" + first + "\n---\n" + second);
    return 0;
}
