#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_usbip (fuzz/corpus/usbip/): valid USB/IP conversations in the
fuzzer's record format, and bare first requests for the gate."""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "corpus" / "usbip"


def op(code, status=0):
    return struct.pack(">HHI", 0x0111, code, status)


def import_request(busid):
    return op(0x8003) + busid.encode().ljust(32, b"\0")


def urb(cmd, seq, direction=0, ep=1, status=0, length=0, iso=0, payload=b""):
    return struct.pack(">IIIIIiiIiI8s", cmd, seq, 0x10002, direction, ep, status, length, 0, iso, 0,
                       b"\xaa" * 8) + payload


def record(reply, chunk, steps=0):
    return bytes([(steps << 1) | int(reply)]) + struct.pack(">H", len(chunk)) + chunk


def conversation(parts):
    return b"".join(record(reply, chunk, steps) for reply, chunk, steps in parts)


SEEDS = {
    "gate_import": import_request("1-4"),
    "gate_devlist": op(0x8005),
    "mass_storage": conversation([
        (False, import_request("1-4") + urb(1, 1, ep=2, length=31, payload=b"USBC" + b"\0" * 27), 0),
        (True, op(0x0003) + bytes(312), 0),
        (False, urb(1, 2, direction=1, ep=1, length=13), 0),
        (True, urb(3, 1, length=31), 1),
        (True, urb(3, 2, length=13, payload=b"USBS" + bytes(9)), 3),
    ]),
    "iso_and_unlink": conversation([
        (False, import_request("1-4"), 0),
        (True, op(0x0003) + bytes(312), 0),
        (False, urb(1, 1, direction=1, ep=3, length=64, iso=2, payload=bytes(32)), 0),
        (False, urb(2, 2, status=1), 0),
        (True, urb(3, 1, length=64, iso=2, payload=bytes(64 + 32)), 127),
        (True, urb(4, 2, status=-104), 0),
    ]),
}

OUT.mkdir(parents=True, exist_ok=True)
for name, data in SEEDS.items():
    (OUT / name).write_bytes(data)
