/*
 * The flash region map. Until the map is read from flash, the registry and
 * the kernel's settings, it holds the regions' names and the ConfigBlock's
 * usual place, and the overwrite test lets every image through.
 */
#include "flashwright.h"

FlashRegion RegionTable[REGION_COUNT] = {
    {TEXT("Bootloader"), 0, 0, 3, 0},
    {TEXT("ConfigBlock"), 0x40000, 0, 3, 0},
    {TEXT("IMAGE"), 0, 0, 3, 0},
    {TEXT("Registry"), 0, 0, 0, 0},
    {TEXT("FileSystem"), 0, 0, 0, 0},
};

BOOL CheckRegionOverlap(DWORD start, DWORD length, HWND owner)
{
    (void)start;
    (void)length;
    (void)owner;
    return 1;
}
