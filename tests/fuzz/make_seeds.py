#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/, from the cases of the unit tests.

The targets read their input through FuzzedDataProvider: numbers and choices come from the input's end, byte runs
and strings from its front. The seeds follow that layout where it matters; the fuzzer finds the rest.
"""
import pathlib
import re
import struct

here = pathlib.Path(__file__).resolve().parent
root = here.parent.parent


def frame(body):
    f = bytes([len(body) + 2]) + bytes(body)
    return f + bytes([(256 - sum(f) % 256) % 256])


def write(target, name, data):
    folder = here / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(bytes(data))


# Frames of the worked examples and the command tests.
requests = {
    "identify": frame([252, 1, 0, 1]),
    "read-block-1": frame([252, 1, 0, 5, 1, 0]),
    "commit-0-20": frame([252, 1, 0, 7, 0, 0, 20, 0]),
    "program-page": frame([252, 1, 0, 20, 0x00, 0x10, 0x00, 0x1D]),
    "begin-record": frame([252, 1, 0, 12, 0x20, 0x01, 0x1C, 0x00]),
    "write-block": frame([252, 1, 0, 4, 2, 0, 3, 0, 0xAA, 0xBB, 0xCC]),
    "finish": frame([252, 1, 0, 6]),
    "chunk": frame([252, 1, 0, 10, 3] + list(range(32))),
    "loader-identify": frame([240, 1, 0, 1]),
    "address-query": frame([0, 0, 0, 0]),
}
replies = {
    "identify": frame([252, 1, 0, 1, 5, 0x34, 0x12]),
    "block": frame([252, 1, 0, 5] + list(range(32))),
    "busy": frame([252, 1, 0, 255]),
    "zero-header": frame([0, 0, 0, 1]),
    "programmed": frame([252, 1, 0, 20, 0, 0]),
    "refused": frame([252, 1, 0, 20, 0, 3]),
}

for name, f in requests.items():
    write("fuzz_codec", name, f)
    # Emulator: the frames as the stream, the identity (type, version word) at the end.
    write("fuzz_emu", name, f + f + bytes([0, 5, 0x34, 0x12]))
for name, f in replies.items():
    write("fuzz_reply", name, f + f + f + bytes([1, 0, 3, 4, 0, 2, 0]))

# Firmware images: trailers of the image tests, without and with a whole page before them.
for name, trailer in {"short": bytes(6), "trailer": bytes([5, 0x34, 0x12, 0, 0, 0, 0x9D]),
                      "big-version": bytes([5, 0x01, 0x90, 0, 0x10, 0, 0x9D])}.items():
    write("fuzz_rom", name, trailer + bytes([5, 0x34, 0x12]))
write("fuzz_rom", "one-page", bytes(range(256)) * 16 + bytes([5, 0x34, 0x12, 0, 0, 0, 0x9D, 5, 0x34, 0x12]))

# Settings files: the emulator's record table, and files made from it with the key table.
key = bytes(int(x, 16) for x in re.findall(r"0x([0-9A-F]{2})",
            (root / "app" / "KestFile.cpp").read_text().split("KeyTable = {")[1].split("};")[0]))
assert len(key) == 4096


def table(count, entries, size):
    out = bytearray(size)
    out[0:4] = struct.pack("<i", count)
    for r, (offset, length) in enumerate(entries, 1):
        out[4 * r:4 * r + 4] = struct.pack("<HH", offset, length)
    return out


device = table(3, [(128, 64), (192, 40), (232, 20)], 96)
for name, (count, entries, size) in {
    "same-table": (3, [(128, 64), (192, 40), (232, 20)], 4064),
    "short-file": (1, [(100, 20)], 200),
    "bad-entry": (2, [(200, 20), (300, 3)], 400),
    "too-many": (24, [], 200),
}.items():
    image = table(count, entries, size)
    for i in range(4 * (len(entries) + 1), size):
        image[i] = i % 256
    scrambled = bytes(b ^ key[i] for i, b in enumerate(image))
    write("fuzz_kest", name, device + scrambled + bytes([1]))

# The reader's bound on settings files: one file exactly at it, one a byte over it.
for name, size in {"at-bound": 4096, "over-bound": 4097}.items():
    write("fuzz_kest", name, device + bytes(i % 251 for i in range(size)) + bytes([0]))

# INI files of the store's tests; the section, key and value to write come first.
for name, text in {
    "numbers": "[Common]\r\nAuto=0\r\nHex1=0x1F\r\nHex2=$ff\r\nNeg=-12\r\nJunk=12abc\r\nEmpty=\r\n",
    "ports": "; kept comment\r\n[RS232]\r\nPort=3\r\nExtra=x\r\n[Ports]\r\nCOM7=/dev/pts/9\r\n",
    "placement": "[MainWindow]\r\nState=0\r\nLeft=-5\r\nTop=20\r\nWidth=-1\r\n",
    "blank": " \r\n",
}.items():
    write("fuzz_ini", name, ("RS232\\ Port\\ 7\\ " + text).encode())

# Friendly names of the discovery tests; the port masks (existing, held) at the end.
for name, names in {
    "free": ["Kestravionyx Bootloader (COM7)"],
    "two": ["Kestravionyx Bootloader (COM9)", "Kestravionyx Bootloader (COM7)"],
    "other-maker": ["Microchip CDC (COM3)", "Kestravionyx Bootloader (COM12)"],
    "too-big": ["Kestravionyx Bootloader (COM123)"],
    "no-digits": ["Kestravionyx Bootloader (COMx)"],
    "com0": ["Kestravionyx Bootloader (COM0)"],
}.items():
    text = "\\ ".join(names).encode()
    write("fuzz_find", name, text + struct.pack("<II", 0x40, 0x1554))
