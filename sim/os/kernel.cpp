// The module kernel's HAL I/O controls (KernelIoControl) and
// SetCleanRebootFlag, answered from the module's profile.
//
// This is the kernel's side of hw/ioctl.h. On the host a ConfigRequest holds
// a 64-bit buffer pointer, so the request is read as the host's structure
// (the callers pass sizeof(ConfigRequest) of the same build).
//
// Not modelled: the kernel's own store of the settings in flash (they live in
// the profile), and any I/O control the module's programs do not call.
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "../core/faults.h"
#include "../core/module.h"
#include "../core/process_state.h"
#include "../core/runtime.h"
#include "hw/ioctl.h"
#include "last_error.h"

namespace sim::os {

namespace {

// SetCleanRebootFlag: the next restart of this process is a cold one.
std::atomic<bool> clean_reboot{false};

const char* ioctl_name(DWORD code) {
    switch (code) {
    case IOCTL_HAL_REBOOT: return "IOCTL_HAL_REBOOT";
    case IOCTL_OEM_GET_IMAGE_VERSION: return "IOCTL_OEM_GET_IMAGE_VERSION";
    case IOCTL_OEM_CLEAR_REGISTRY: return "IOCTL_OEM_CLEAR_REGISTRY";
    case IOCTL_OEM_GET_CONFIG: return "IOCTL_OEM_GET_CONFIG";
    case IOCTL_OEM_SET_CONFIG: return "IOCTL_OEM_SET_CONFIG";
    default: return "";
    }
}

void put_word(BYTE* out, uint32_t w) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(w >> (8 * i));
}

[[noreturn]] void reboot() {
    const char* how = clean_reboot ? "restart cold" : "restart warm";
    module().record_process(how);
    set_end_reason(how);
    // The call does not come back: the module restarts, which for the
    // simulation ends the calling process.
    end_process(0);
}

BOOL get_image_version(LPVOID out, LPDWORD returned) {
    if (!out) return fail(ERROR_INVALID_PARAMETER);
    std::array<uint32_t, 3> v = module().profile().image_version();
    // The module's kernel fills the 12-byte record whatever output size it
    // is given, and its callers depend on that: they pass a size of 0 and no
    // returned-count pointer.
    BYTE* p = static_cast<BYTE*>(out);
    put_word(p, v[0]);
    put_word(p + 4, v[1]);
    put_word(p + 8, v[2]);
    if (returned) *returned = 12;
    return TRUE;
}

BOOL clear_registry() {
    if (!module().profile().clear_registry_ok()) return fail(ERROR_GEN_FAILURE);
    std::error_code ec;
    std::filesystem::remove(module().registry_flash_file(), ec);
    if (ec) return fail(ERROR_GEN_FAILURE);
    return TRUE;
}

// The request of GET_CONFIG / SET_CONFIG, or null (ERROR_INVALID_PARAMETER)
// when the input cannot hold one or names no buffer.
const ConfigRequest* config_request(LPVOID in, DWORD in_size) {
    if (!in || in_size < sizeof(ConfigRequest)) return nullptr;
    const ConfigRequest* req = static_cast<const ConfigRequest*>(in);
    if (!req->buffer) return nullptr;
    return req;
}

BOOL get_config(LPVOID in, DWORD in_size, LPDWORD returned) {
    const ConfigRequest* req = config_request(in, in_size);
    if (!req) return fail(ERROR_INVALID_PARAMETER);
    auto setting = module().profile().config_setting(req->selector);
    // Unanswered or too small: nothing delivered, the returned count is
    // left as the caller set it (0).
    if (!setting) return fail(ERROR_NOT_SUPPORTED);
    if (req->size < setting->size()) return fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(req->buffer, setting->data(), setting->size());
    if (returned) *returned = static_cast<DWORD>(setting->size());
    return TRUE;
}

BOOL set_config(LPVOID in, DWORD in_size, LPDWORD returned) {
    const ConfigRequest* req = config_request(in, in_size);
    if (!req) return fail(ERROR_INVALID_PARAMETER);
    uint32_t selector = req->selector;
    size_t size = selector == CONFIG_BOOT_SETTINGS  ? CONFIG_BOOT_SETTINGS_SIZE
                  : selector == CONFIG_FLASH_LAYOUT ? CONFIG_FLASH_LAYOUT_SIZE
                  : selector == CONFIG_OPTIONS      ? CONFIG_OPTIONS_SIZE
                                                    : 0;
    if (size == 0) return fail(ERROR_NOT_SUPPORTED);
    if (req->size != size) return fail(ERROR_INVALID_PARAMETER);
    const BYTE* p = static_cast<const BYTE*>(req->buffer);
    std::vector<uint8_t> bytes(p, p + size);
    bool stored = false;
    module().update_profile(
        [&](Profile& profile) { stored = profile.set_config_setting(selector, bytes); });
    if (!stored) return fail(ERROR_INVALID_PARAMETER);
    if (returned) *returned = static_cast<DWORD>(size);
    return TRUE;
}

}  // namespace

void kernel_reset() { clean_reboot = false; }

}  // namespace sim::os

using namespace sim::os;

BOOL WINAPI KernelIoControl(DWORD dwIoControlCode, LPVOID lpInBuf, DWORD nInBufSize,
                            LPVOID lpOutBuf, DWORD nOutBufSize, LPDWORD lpBytesReturned) {
    (void)nOutBufSize;  // every answer's size is fixed by its code (see above)
    if (DWORD e = fault_check("KernelIoControl", ioctl_name(dwIoControlCode))) return fail(e);
    try {
        switch (dwIoControlCode) {
        case IOCTL_HAL_REBOOT: reboot();
        case IOCTL_OEM_GET_IMAGE_VERSION: return get_image_version(lpOutBuf, lpBytesReturned);
        case IOCTL_OEM_CLEAR_REGISTRY: return clear_registry();
        case IOCTL_OEM_GET_CONFIG: return get_config(lpInBuf, nInBufSize, lpBytesReturned);
        case IOCTL_OEM_SET_CONFIG: return set_config(lpInBuf, nInBufSize, lpBytesReturned);
        default: return fail(ERROR_NOT_SUPPORTED);
        }
    } catch (const sim::ModuleError&) {
        // The profile could not be read or written (another tool broke it):
        // the kernel cannot answer.
        return fail(ERROR_GEN_FAILURE);
    }
}

namespace {
const bool kernel_reset_registered = register_process_reset(ResetStage::kernel, kernel_reset);
}  // namespace

void WINAPI SetCleanRebootFlag(void) { clean_reboot = true; }
