/*
 * Speaks the bootloader's commands over a serial link, one request and its reply at a time. The
 * link object holds the shared state: a command sets ReplyTimeout before it sends, because the
 * value stays in the link from one command to the next, then puts its fields in order and reads
 * the reply from the link's current position. A page travels as LoadChunk calls followed by
 * ProgramPage; a record is opened by BeginRecord, filled by WriteBlock and closed by CommitRecord.
 */
#include "app/BootCommands.h"

#include <string>

#include "util/KXError.h"

namespace boot {

namespace {

// DeviceType and VersionWord.
constexpr int IdentifyPayload = 3;

} // namespace

IdentifyReply Identify(TKX_RS& link) {
    link.ReplyTimeout = IdentifyTimeout;
    link.Command(BootloaderAddress, cmdIdentify);
    // The reply's payload runs from the read position to the checksum, the frame's last byte.
    const int payload = link.RxFrame[0] - 1 - link.ReadIndex;
    // With a length byte of 7 and a read position of 3 the payload is 7 - 1 - 3 = 3 bytes, just
    // enough; a length of 6 leaves 2, and the check throws before GetWord can take the checksum
    // for data.
    if (payload < IdentifyPayload)
        throw KXError(MsgNoConnection, ErrorKind::Link,
                      std::string(ShortIdentifyReason) + " (" + std::to_string(link.RxFrame[0]) + " байт)");
    IdentifyReply reply;
    reply.DeviceType = link.GetByte();
    reply.VersionWord = link.GetWord();
    return reply;
}

bool Answers(TKX_RS& link) {
    link.SetActive(true);
    bool answered = false;
    try {
        Identify(link);
        answered = true;
    } catch (const KXError&) {
    }
    // Reached after an answer and after a caught KXError alike, so the port is closed again in
    // both cases.
    link.SetActive(false);
    return answered;
}

void LoadChunk(TKX_RS& link, uint8_t index, const uint8_t* data, size_t size) {
    link.ReplyTimeout = ChunkTimeout;
    link.BeginCommand(BootloaderAddress, cmdLoadChunk);
    link.PutByte(index);
    for (size_t i = 0; i < size; ++i)
        link.PutByte(data[i]);
    link.Transact();
}

void ProgramPage(TKX_RS& link, uint32_t address) {
    link.ReplyTimeout = ProgramTimeout;
    link.BeginCommand(BootloaderAddress, cmdProgramPage);
    link.PutLong(static_cast<int32_t>(address));
    link.Transact();
    EvaluateProgramPageReply(link);
}

void EvaluateProgramPageReply(TKXBaseInterface& link) {
    uint8_t flags = link.GetByte();
    // Bit 0 is tested first, so flags of 0x03 report low power and not the failed erase.
    if (flags & 0x01)
        throw KXError(MsgLowPower1);
    if (flags & 0x02)
        throw KXError(MsgEraseFailed);
    switch (link.GetByte()) {
    case 1:
        throw KXError(MsgAddressing1);
    case 2:
        throw KXError(MsgAddressing2);
    case 3:
        throw KXError(MsgWriteFailed);
    case 4:
        throw KXError(MsgLowPower2);
    // 0 and codes above 4 count as success.
    default:
        break;
    }
}

std::vector<uint8_t> ReadBlock(TKX_RS& link, uint16_t block, size_t count, uint16_t timeout) {
    link.ReplyTimeout = timeout;
    link.BeginCommand(BootloaderAddress, cmdReadBlock);
    link.PutWord(block);
    link.Transact();
    // The request names only the block; count decides how many bytes are taken from the reply.
    std::vector<uint8_t> bytes(count);
    for (auto& b : bytes)
        b = link.GetByte();
    return bytes;
}

void WriteBlock(TKX_RS& link, uint16_t index, const uint8_t* data, uint16_t count, uint16_t timeout) {
    link.ReplyTimeout = timeout;
    link.BeginCommand(BootloaderAddress, cmdWriteBlock);
    link.PutWord(index);
    link.PutWord(count);
    for (uint16_t i = 0; i < count; ++i)
        link.PutByte(data[i]);
    link.Transact();
}

void BeginRecord(TKX_RS& link, uint16_t offset, uint16_t length) {
    link.ReplyTimeout = RecordTimeout;
    link.BeginCommand(BootloaderAddress, cmdBeginRecord);
    link.PutWord(offset);
    link.PutWord(length);
    link.Transact();
}

void CommitRecord(TKX_RS& link, uint16_t offset, uint16_t length, uint16_t timeout) {
    link.ReplyTimeout = timeout;
    link.BeginCommand(BootloaderAddress, cmdCommitRecord);
    link.PutWord(offset);
    link.PutWord(length);
    link.Transact();
}

void Finish(TKX_RS& link) {
    link.ReplyTimeout = ClosingTimeout;
    link.BeginCommand(BootloaderAddress, cmdFinish);
    link.Transact();
}

} // namespace boot
