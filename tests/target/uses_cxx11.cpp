// Product-style code with one C++11 construct: the target check must refuse it.
#include "ce.h"

DWORD ProbeLength(const WCHAR* text) {
    if (text == nullptr) return 0;
    return (DWORD)wcslen(text);
}
