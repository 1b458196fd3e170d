#include "handles.h"

#include <mutex>
#include <unordered_map>

#include "../core/process_state.h"

namespace sim::os {

namespace {

thread_local DWORD last_error = 0;

struct Table {
    std::mutex lock;
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> objects;
    uintptr_t next = 0x1000;
};

Table& table() {
    static Table* t = new Table;  // lives until the process ends
    return *t;
}

}  // namespace

DWORD Object::wait(DWORD) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

HANDLE handle_new(std::shared_ptr<Object> object) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> handle_get(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.objects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return it->second;
}

bool handle_close(HANDLE h) {
    std::shared_ptr<Object> object;
    {
        Table& t = table();
        std::lock_guard<std::mutex> guard(t.lock);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    // Another handle (or a running thread) may still hold the object; close
    // runs when this was the table's last reference.
    if (object.use_count() == 1) return object->close();
    return true;
}

void handles_reset() {
    Table& t = table();
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> dropped;
    {
        std::lock_guard<std::mutex> guard(t.lock);
        dropped.swap(t.objects);
    }
    for (auto& [value, object] : dropped)
        if (object.use_count() == 1) object->close();
}

namespace {
const bool handles_reset_registered = register_process_reset(ResetStage::handles, handles_reset);
}  // namespace

}  // namespace sim::os

DWORD WINAPI GetLastError(void) { return sim::os::last_error; }
void WINAPI SetLastError(DWORD code) { sim::os::last_error = code; }

BOOL WINAPI CloseHandle(HANDLE h) { return sim::os::handle_close(h) ? TRUE : FALSE; }

DWORD WINAPI WaitForSingleObject(HANDLE h, DWORD ms) {
    auto object = sim::os::handle_get(h);
    if (!object) return WAIT_FAILED;
    return object->wait(ms);
}
