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


def loaded(contents):
    return bytes([0]) + u16(len(contents)) + contents


# The [Metrics] lines of a file, by what the endpoint makes of them: each of
# the port's and the address's refusals, and the ones it takes.
METRICS_SETTINGS = {
    "port-empty": b"Port=\n",
    "port-not-digits": b"Port=91x0\n",
    "port-with-sign": b"Port=+9100\n",
    "port-six-digits": b"Port=009100\n",
    "port-past-65535": b"Port=65536\n",
    "port-of-server": b"Port=1700\n",
    "port-and-address": b"Port=9100\nAddress=127.0.0.1\n",
    "port-and-v6-address": b"Port=9100\nAddress=::1\n",
    "address-empty": b"Port=9100\nAddress=\n",
    "address-name": b"Port=9100\nAddress=localhost\n",
}


def settings_seeds():
    commented = b"; farm node\r\n" + DEFAULT_SETTINGS.replace(b"\n", b"\r\n") + b"[Other]\nx=1"
    write = bytes([1, 1, 1, 2]) + text(b"7")  # [Timers] Port=7
    # A byte-order mark counts only first in the file.
    marked = b"\xef\xbb\xbf" + DEFAULT_SETTINGS
    marked_inside = DEFAULT_SETTINGS.replace(
        b"\nManager=localhost", b'\n\xef\xbb\xbfManager="localhost"', 1)
    seeds = {
        "marked-load": bytes([0]) + u16(len(marked)) + marked,
        "marked-inside-load": bytes([0]) + u16(len(marked_inside)) + marked_inside,
        # n=x before the first section: the mark must stay first.
        "marked-nameless-write": bytes([1]) + u16(len(marked)) + marked + bytes([1, 5, 0]) +
        text(b"n") + text(b"x"),
        "default-load": bytes([0]) + u16(len(DEFAULT_SETTINGS)) + DEFAULT_SETTINGS,
        "commented-load": bytes([0]) + u16(len(commented)) + commented,
        "default-write": bytes([1]) + u16(len(DEFAULT_SETTINGS)) + DEFAULT_SETTINGS + write,
        # Read back with blanks at their ends, so that a save must quote them.
        "quoted-blank-values-load": loaded(DEFAULT_SETTINGS.replace(b"=localhost", b'=" manager.farm "')
                                           .replace(b"=pkunzip", b"='  pkunzip  '")),
    }
    for name, lines in METRICS_SETTINGS.items():
        seeds["metrics-" + name + "-load"] = loaded(DEFAULT_SETTINGS + b"[Metrics]\n" + lines)
    return seeds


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
    seeds = {
        "plain": bytes([0]) + u16(300) + b"job.scn",
        "zip-named": bytes([0]) + u16(300) + b"scene.zip",
        "quote": bytes([0]) + u16(300) + b"it's a $(job).scn",
        "deep": bytes([200]) + u16(20) + b"n" * 40 + b".scn",
        "device": bytes([0]) + u16(10) + b"com1.txt",
        "printer-device": bytes([0]) + u16(10) + b"Lpt3.log",
        "job-path-over-limit": bytes([0]) + u16(300) + b"j" * 240,
    }
    # A job path that just fits, whose archive path (".zip" added) does not.
    # The scratch folder's length differs between run.sh, coverage.sh, bench.sh
    # and /tmp: each length here reaches the limit in some of them.
    for length in (195, 199, 200):
        seeds["archive-path-over-limit-%d" % length] = bytes([0]) + u16(300) + b"a" * length
    return seeds


UDP_HEADER = (b"   sl  local_address rem_address   st tx_queue rx_queue tr tm->when "
              b"retrnsmt   uid  timeout inode ref pointer drops\n")


def udp_line(slot, address_hex, port, inode):
    return (b"%5d: %s:%04X 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000 "
            b"       0 %d 2 0000000000000000 0\n" % (slot, address_hex, port, inode))


def socket_table_seeds():
    # 127.0.0.1:40123 as the kernel prints it, and the same on IPv6.
    v4 = UDP_HEADER + udp_line(0, b"0100007F", 40123, 4242) + udp_line(1, b"00000000", 40123, 4243)
    v6 = UDP_HEADER + udp_line(0, b"0000000000000000FFFF00000100007F", 40123, 4244)
    closing = UDP_HEADER + udp_line(0, b"0100007F", 40123, 0)
    where = u32(0x7F000001) + u16(40123)
    mark = b"KELVO_RENDER_TREE=" + b"0123456789abcdef" * 2
    status = b"Name:\tkelvo\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n"
    return {
        "v4-and-v6": bytes([0]) + where + bytes([1]) + text(v4) + v6,
        "tree-holds-all": bytes([0]) + where + bytes([2]) + text(v4) + v6,
        "unreadable": bytes([0]) + where + bytes([5]) + text(v4) + b"",
        "closing": bytes([0]) + where + bytes([1]) + text(closing) + v6,
        "environment": bytes([1, 1]) + text(mark) + b"PATH=/bin\0" + mark + b"\0HOME=/\0",
        "environment-unended": bytes([1, 1]) + text(mark) + b"PATH=/bin\0" + mark,
        "status": bytes([2]) + u32(1000) + u32(1000) + status,
    }


# Requests as they come, by the part of the request handling each one takes.
RAW_REQUESTS = {
    "expect-continue-http10": b"GET /metrics HTTP/1.0\r\nExpect: 100-continue\r\n\r\n",
    "expect-continue-post": b"POST /metrics HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nabcd",
    "http10": b"GET /metrics HTTP/1.0\r\n\r\n",
    "http10-keep-alive": b"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
    "connection-close": b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
    "query-and-fragment": b"GET /metrics?a=1&b=%41&c#top HTTP/1.1\r\n\r\n",
    "two-queries": b"GET /metrics?a?b HTTP/1.1\r\n\r\n",
    "escaped-path": b"GET /%6Detrics HTTP/1.1\r\n\r\n",
    "bad-escape": b"GET /%zz%4 HTTP/1.1\r\n\r\n",
    "single-range": b"GET /metrics HTTP/1.1\r\nRange: bytes=0-10\r\n\r\n",
    "suffix-range": b"GET /metrics HTTP/1.1\r\nRange: bytes=-20\r\n\r\n",
    "range-past-end": b"GET /metrics HTTP/1.1\r\nRange: bytes=100000-\r\n\r\n",
    "bad-range": b"GET /metrics HTTP/1.1\r\nRange: lines=x-\r\n\r\n",
    "bare-line-feeds": b"GET /metrics HTTP/1.1\nHost: x\n\n",
    "header-without-colon": b"GET / HTTP/1.1\r\nHost\r\n\r\n",
    "unknown-method": b"BREW /metrics HTTP/1.1\r\n\r\n",
    "options-star": b"OPTIONS * HTTP/1.1\r\n\r\n",
    "other-version": b"GET /metrics HTTP/2.0\r\n\r\n",
    "two-blanks": b"GET  /metrics HTTP/1.1\r\n\r\n",
    "delete": b"DELETE /metrics HTTP/1.1\r\n\r\n",
    "form-post": b"POST / HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                 b"Content-Length: 3\r\n\r\na=b",
    "multipart-post": b"POST /metrics HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                      b"Content-Length: 40\r\n\r\n--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--",
    # Past the request limit (8192 bytes), in a header and in the request
    # line; they also let libFuzzer make inputs that long.
    "header-over-limit": b"GET /metrics HTTP/1.1\r\nX-Pad: " + b"p" * 9000 + b"\r\n\r\n",
    "line-over-limit": b"GET /" + b"m" * 9000 + b" HTTP/1.1\r\n\r\n",
}


def metrics_http_seeds():
    def built(method, path, headers, version=0):
        return bytes([0, method, path, version, len(headers)]) + b"".join(
            bytes([name]) + text(value) for name, value in headers)
    seeds = {"raw-" + name: bytes([1]) + request for name, request in RAW_REQUESTS.items()}
    seeds.update({
        "raw-scrape": bytes([1]) + b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n",
        "raw-post-body": bytes([1]) + b"POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
        "raw-chunked": bytes([1]) + b"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        "raw-range": bytes([1]) + b"GET /metrics HTTP/1.1\r\nRange: bytes=0-10,20-\r\n\r\n",
        "raw-gzip": bytes([1]) + b"GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip, deflate\r\n\r\n",
        "scrape": built(0, 0, [(0, b"node"), (1, b"prometheus/2")]),
        "index-head": built(1, 1, []),
        "escaped": built(0, 6, [(2, b"text/plain")]),
        "post": built(2, 0, [(0, b"node")]),
        "index-http10": built(0, 1, [(3, b"identity")], version=1),
    })
    return seeds


def main():
    targets = {
        "datagrams": datagram_seeds(),
        "sessions": session_seeds(),
        "settings": settings_seeds(),
        "command_lines": command_line_seeds(),
        "job_paths": job_path_seeds(),
        "metrics_http": metrics_http_seeds(),
        "socket_tables": socket_table_seeds(),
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
