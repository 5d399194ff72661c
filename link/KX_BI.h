#pragma once
#include <array>
#include <cstdint>
#include <string>

#include "link/KX_BD.h"
#include "util/KXError.h"

// Request frame under construction and the reply last received, with the byte codec between them.
// Frame: length byte L (including itself and the checksum), body, checksum making the sum of all L bytes 0.
class TKXBaseInterface : public TKXBaseDevice {
public:
    using TKXBaseDevice::TKXBaseDevice;

    std::array<uint8_t, 256> TxFrame{};
    std::array<uint8_t, 256> RxFrame{};
    int32_t WriteIndex = 0;
    int32_t ReadIndex = 0;

    virtual bool CheckReply();
    virtual void BeginFrame();
    virtual void EndFrame();
    virtual void PutChar(char c) = 0;
    virtual void PutByte(uint8_t b);
    virtual void PutWord(uint16_t v);
    virtual void PutLong(int32_t v);
    virtual void PutSingle(float v);
    virtual char GetChar() = 0;
    virtual uint8_t GetByte();
    virtual uint16_t GetWord();
    virtual int32_t GetLong();
    virtual float GetSingle();
    virtual std::string GetString() { return {}; }
    virtual void BeginCommand(uint8_t /*address*/, uint8_t /*command*/) {}
    virtual void Transact() = 0;
    virtual void TransactOnce() = 0;
    virtual void Command(uint8_t /*address*/, uint8_t /*command*/) {}
    virtual int32_t QueryAddress() { return 0; }
    virtual void LoadProgram(const std::string& fileName, bool check, double clockHz, uint16_t controllerType) = 0;
    virtual void LoadProgramEx(const std::string& fileName, bool check, uint16_t controllerType, uint8_t revision) = 0;

protected:
    // Reads `count` bytes at ReadIndex after checking every index; does not advance.
    uint32_t PeekLittleEndian(int count) const;
};
