// The same code in the target subset: the target check must accept it.
#include "ce.h"

DWORD ProbeLength(const WCHAR* text) {
    if (text == NULL) return 0;
    return (DWORD)wcslen(text);
}

int ProbeFormat(WCHAR* buffer, size_t count) {
    return _snwprintf(buffer, count, TEXT("%s %d"), TEXT("value"), 42);
}
