/*
 * Windows CE BIN image files: "B000FF\n", image start and length, then
 * records of address, data length and checksum (all 32-bit little-endian)
 * with their data, up to a record whose address and checksum are both 0.
 */
#include "flashwright.h"

static const BYTE BinSignature[BIN_SIGNATURE_SIZE] = {'B', '0', '0', '0', 'F', 'F', '\n'};

DWORD ByteSum(const BYTE *buffer, DWORD length) {
    DWORD sum = 0;
    DWORD i;
    for (i = 0; i < length; i++) sum += buffer[i];
    return sum;
}

DWORD BinRead(HANDLE file, void *buffer, DWORD length) {
    BYTE *out = (BYTE *)buffer;
    DWORD total = 0;
    /* ReadFile may return fewer bytes than asked before the end of the file;
       only a read of 0 bytes (or a failed one) is the end. */
    while (total < length) {
        DWORD got = 0;
        if (!ReadFile(file, out + total, length - total, &got, NULL) || got == 0) break;
        total += got;
    }
    return total;
}

DWORD BinWord(const BYTE *p) {
    return (DWORD)p[0] | ((DWORD)p[1] << 8) | ((DWORD)p[2] << 16) | ((DWORD)p[3] << 24);
}

int BinReadHeader(HANDLE file, DWORD *start, DWORD *length) {
    BYTE header[BIN_HEADER_SIZE];
    if (BinRead(file, header, BIN_SIGNATURE_SIZE) != BIN_SIGNATURE_SIZE ||
        memcmp(header, BinSignature, BIN_SIGNATURE_SIZE) != 0)
        return BIN_NOT_BIN;
    if (BinRead(file, header + BIN_SIGNATURE_SIZE, 8) != 8) return BIN_EOF;
    *start = BinWord(header + 7);
    *length = BinWord(header + 11);
    return BIN_OK;
}

int BinReadRecord(HANDLE file, BinRecord *record) {
    BYTE header[BIN_RECORD_HEADER_SIZE];
    if (BinRead(file, header, BIN_RECORD_HEADER_SIZE) != BIN_RECORD_HEADER_SIZE) return BIN_EOF;
    record->address = BinWord(header);
    record->length = BinWord(header + 4);
    record->checksum = BinWord(header + 8);
    return BIN_OK;
}

BOOL BinIsEndRecord(const BinRecord *record) {
    return record->address == 0 && record->checksum == 0;
}

int BinPlaceRecord(const BinRecord *record, const BinBounds *bounds, DWORD *offset) {
    DWORD at = record->address + bounds->delta;
    /* Bytes into the span; a record below the span's start wraps to a large
       value, which the comparison with the length then refuses. */
    DWORD into = at - bounds->start;
    *offset = at;
    if (record->length == 0) return BIN_OK;
    if (at > bounds->flashSize || record->length > bounds->flashSize - at) return BIN_PAST_FLASH;
    if (into > bounds->length || record->length > bounds->length - into) return BIN_OUTSIDE_IMAGE;
    return BIN_OK;
}

int BinCheckRecords(HANDLE file, BYTE *chunk, const volatile DWORD *abort, const BinBounds *bounds,
                    BinStray *stray) {
    DWORD number = 0;
    for (;;) {
        BinRecord record;
        DWORD remaining, sum, offset;
        if (BinReadRecord(file, &record) != BIN_OK) return BIN_EOF;
        if (BinIsEndRecord(&record)) return BIN_OK;
        number++;
        if (bounds != NULL) {
            int placed = BinPlaceRecord(&record, bounds, &offset);
            if (placed != BIN_OK) {
                stray->number = number;
                stray->record = record;
                stray->offset = offset;
                return placed;
            }
        }
        remaining = record.length;
        sum = 0;
        while (remaining > 0) {
            DWORD n = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
            /* A large image takes a while to read: Abort is honoured here. */
            if (abort != NULL && *abort) return BIN_ABORTED;
            if (BinRead(file, chunk, n) != n) return BIN_EOF;
            sum += ByteSum(chunk, n);
            remaining -= n;
        }
        if (sum != record.checksum) return BIN_BAD_CRC;
    }
}

BOOL BinRewindToRecords(HANDLE file) {
    return SetFilePointer(file, BIN_HEADER_SIZE, NULL, FILE_BEGIN) == BIN_HEADER_SIZE;
}

int ImagePlacement(DWORD start) {
    if (start >= 0xBCA00000u && start <= 0xBFFFFFFEu) return IMAGE_AT_ZERO;
    /* 0x9CA00000..0x9FFFFFFF is the cached view of the same memory as
       0xBCA00000..0xBFFFFFFF; an image linked there goes to the same place. */
    if (start >= 0x9CA00000u && start <= 0x9FFFFFFFu) return IMAGE_AT_ZERO;
    if ((start >= 0x80000000u && start <= 0x9C9FFFFFu) ||
        (start >= 0xA0000000u && start <= 0xBC9FFFFFu))
        return IMAGE_AT_OS;
    return IMAGE_AS_OFFSET;
}

DWORD ImageAddressDelta(DWORD start, DWORD osImageOffset) {
    switch (ImagePlacement(start)) {
    case IMAGE_AT_ZERO:
        return 0u - start;
    case IMAGE_AT_OS:
        return osImageOffset - start;
    default:
        return 0;
    }
}
