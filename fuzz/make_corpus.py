#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

Each seed is laid out the way its target reads its input (see the target's
LLVMFuzzerTestOneInput): a few choice bytes first, then the peer's bytes.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

TAGS = ["AACK", "ABAK", "CANC", "DOWN", "ENDJ", "NEWF", "PING", "TAKE", "TIME",
        "UBAK", "SPRI"] + ["XxXx"] * 9 + ["KVUP", "KVDN", "KVRD", "KVFR", "KVER"]
COMMANDS = ["EXIT", "GLOG", "GSCB", "GSTA", "NJOB", "njob", "NJO"]
NAMES = ["job.scn", "scene.zip"]


def u16(value):
    return struct.pack("<H", value)


def u32(value):
    return struct.pack("<I", value)


def text(value):
    return u16(len(value)) + value


def datagram_seeds():
    # Renderer Rendering, Registered, Watching, renderer link up; frame 3.
    state = bytes([19, 5, 3, 3, 0, 0x08 | 0x04, 3, 3])
    seeds = {}
    for code, tag in enumerate(TAGS):
        if tag == "XxXx":
            continue
        source = 0 if code < 20 else 1  # manager, else the renderer
        payload = bytes(range(68)) if tag in ("KVFR", "KVER", "NEWF") else b""
        packet = bytes([source, 0x04]) + bytes([code]) + u32(3) + bytes([len(payload)]) + payload
        seeds["tag-" + tag.lower()] = state + packet
    seeds["stranger-ping"] = state + bytes([2, 0x04, 6]) + u32(0) + bytes([0])
    seeds["long-datagram"] = state + bytes([0, 0x07, 6, 8]) + b"trailing"
    seeds["short-datagram"] = state + bytes([0, 0x02]) + u16(10) + b"PING\0\0\0\0\0\0"
    return seeds


def command(tag_index, extra=b""):
    return bytes([1, tag_index, len(extra)]) + extra


def job(name, size, archive, piece=0):
    words = u32(1) + u32(2) + u32(3) + u32(4)
    named = bytes([0]) + text(name)
    sizes = bytes([0x01 if archive else 0x00]) + u16(size)
    header = bytes([2]) + words + named + sizes + bytes([0]) + bytes([piece])
    data = bytes([3]) + u16(size) + bytes([0x41]) + u16(piece)
    return header + data


def session_seeds():
    # From the manager, options "-o", Registering, Watching.
    start = bytes([0x00, 1, 0])
    return {
        "machine-description": start + command(2) + command(0),
        "plain-job": start + job(b"job.scn", 1000, False) + command(0),
        "archive-job": start + job(b"scene.scn", 2000, True, 100) + command(0),
        "zip-named-archive-job": start + job(b"scene.zip", 300, True) + command(0),
        "stranger": bytes([0x01, 1, 0]) + command(2) + command(0),
    }


DEFAULT_SETTINGS = (
    b"[Network Configuration]\nManager=localhost\nVersion=110\nPort=1700\n"
    b"Manager Port=1708\n[Timers]\nAcknowledgment Timeout=20\n"
    b"Acknowledgment Retries=6\nKelvo Rendering Timeout=14400\n"
    b"Kelvo Loading Timeout=300\n[Debug]\nLevel=0\n[Archive]\nCommand=pkunzip\n"
    b"Options=-o\n")


def settings_seeds():
    commented = b"; farm node\r\n" + DEFAULT_SETTINGS.replace(b"\n", b"\r\n") + b"[Other]\nx=1"
    write = bytes([1, 1, 1, 2]) + text(b"7")  # [Timers] Port=7
    # A byte-order mark counts only first in the file.
    marked = b"\xef\xbb\xbf" + DEFAULT_SETTINGS
    marked_inside = DEFAULT_SETTINGS.replace(
        b"\nManager=localhost", b'\n\xef\xbb\xbfManager="localhost"', 1)
    return {
        "marked-load": bytes([0]) + u16(len(marked)) + marked,
        "marked-inside-load": bytes([0]) + u16(len(marked_inside)) + marked_inside,
        # n=x before the first section: the mark must stay first.
        "marked-nameless-write": bytes([1]) + u16(len(marked)) + marked + bytes([1, 5, 0]) +
        text(b"n") + text(b"x"),
        "default-load": bytes([0]) + u16(len(DEFAULT_SETTINGS)) + DEFAULT_SETTINGS,
        "commented-load": bytes([0]) + u16(len(commented)) + commented,
        "default-write": bytes([1]) + u16(len(DEFAULT_SETTINGS)) + DEFAULT_SETTINGS + write,
    }


def words(items):
    return bytes([len(items) - 1]) + b"".join(text(item) for item in items)


def command_line_seeds():
    line = b'"/opt/k/kelvo.exe" -server "/tmp/a b/job.scn"'
    return {
        "renderer-line": bytes([0]) + u16(200) + line,
        "escapes-line": bytes([0]) + u16(20) + b'prog a\\\\"b c" "x""y" \\\\\\"z',
        "round-trip": bytes([1]) + words([b"/opt/k/kelvo.exe", b"-server", b'a "b"\\', b""]),
        "install": bytes([2, 0, 0, 1]) + words([b"kelvo-server", b"-install"]),
        "no-arguments": bytes([2, 1, 3, 1]) + words([b"kelvo-server"]),
        "usage": bytes([2, 0, 0, 0]) + u32(5) + words([b"kelvo-server", b"x", b"/?"]),
    }


def job_path_seeds():
    return {
        "plain": bytes([0]) + u16(300) + b"job.scn",
        "zip-named": bytes([0]) + u16(300) + b"scene.zip",
        "quote": bytes([0]) + u16(300) + b"it's a $(job).scn",
        "deep": bytes([200]) + u16(20) + b"n" * 40 + b".scn",
        "device": bytes([0]) + u16(10) + b"com1.txt",
    }


def main():
    targets = {
        "datagrams": datagram_seeds(),
        "sessions": session_seeds(),
        "settings": settings_seeds(),
        "command_lines": command_line_seeds(),
        "job_paths": job_path_seeds(),
    }
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
    for target, seeds in targets.items():
        folder = os.path.join(root, target)
        os.makedirs(folder, exist_ok=True)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)


if __name__ == "__main__":
    main()
