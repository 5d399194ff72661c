#include "link/KX_BI.h"

#include <cstring>

#include "util/KXError.h"

bool TKXBaseInterface::CheckReply() {
    unsigned sum = 0;
    for (int i = 0; i < RxFrame[0]; ++i)
        sum += RxFrame[i];
    return sum % 256 == 0;
}

void TKXBaseInterface::BeginFrame() {
    WriteIndex = 1;
}

void TKXBaseInterface::EndFrame() {
    // The checksum goes at WriteIndex, after at least the length byte, and the frame holds at most 255 bytes. An
    // index below 1 would put it over the length byte (a length of 0 means 256 to the sender) or before the buffer.
    if (WriteIndex < 1 || WriteIndex > 254)
        throw ERangeError();
    const int32_t length = WriteIndex + 1;
    TxFrame[0] = static_cast<uint8_t>(length);
    unsigned sum = 0;
    for (int32_t i = 0; i < WriteIndex; ++i)
        sum += TxFrame[i];
    TxFrame[WriteIndex] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

void TKXBaseInterface::PutByte(uint8_t b) {
    if (WriteIndex > 255 || WriteIndex < 0)
        throw ERangeError();
    TxFrame[WriteIndex++] = b;
}

void TKXBaseInterface::PutWord(uint16_t v) {
    PutByte(static_cast<uint8_t>(v));
    PutByte(static_cast<uint8_t>(v >> 8));
}

void TKXBaseInterface::PutLong(int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int shift = 0; shift < 32; shift += 8)
        PutByte(static_cast<uint8_t>(u >> shift));
}

void TKXBaseInterface::PutSingle(float v) {
    uint32_t u;
    static_assert(sizeof u == sizeof v);
    std::memcpy(&u, &v, sizeof u);
    // Byte by byte like PutLong, but not through it: a class that changes PutLong must not change floats.
    for (int shift = 0; shift < 32; shift += 8)
        PutByte(static_cast<uint8_t>(u >> shift));
}

uint32_t TKXBaseInterface::PeekLittleEndian(int count) const {
    // Compared without adding to ReadIndex, which may hold any value a caller set (INT32_MAX + 1 overflows).
    if (ReadIndex < 0 || ReadIndex > 256 - count)
        throw ERangeError();
    uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | RxFrame[ReadIndex + i];
    return value;
}

uint8_t TKXBaseInterface::GetByte() {
    auto v = static_cast<uint8_t>(PeekLittleEndian(1));
    ReadIndex += 1;
    return v;
}

uint16_t TKXBaseInterface::GetWord() {
    auto v = static_cast<uint16_t>(PeekLittleEndian(2));
    ReadIndex += 2;
    return v;
}

int32_t TKXBaseInterface::GetLong() {
    auto v = static_cast<int32_t>(PeekLittleEndian(4));
    ReadIndex += 4;
    return v;
}

float TKXBaseInterface::GetSingle() {
    uint32_t u = PeekLittleEndian(4);
    ReadIndex += 4;
    float v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}
