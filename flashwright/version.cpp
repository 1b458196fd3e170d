/*
 * The version report of the "BSP Version" button. Until the bootloader and
 * image versions are read, the button does nothing.
 */
#include "flashwright.h"

void ShowVersionReport(HWND owner)
{
    (void)owner;
}
