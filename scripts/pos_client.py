#!/usr/bin/env python3
"""A point-of-sale client in a few lines: sends one request to ordanel over TLS
as an STD frame or as an HTTP POST with a JSON body, and prints the answer.

  pos_client.py std  PORT CAFILE IDENT key=value [key=value ...]
  pos_client.py json PORT CAFILE IDENT key=value [key=value ...]

With --expect WORD first, it exits 1 unless the answer's o_errorcode is WORD.
"""
import json
import socket
import ssl
import sys

STX, FS, ETX = b"\x02", b"\x1c", b"\x03"


def connect(port, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    raw = socket.create_connection(("127.0.0.1", port), timeout=30)
    return ctx.wrap_socket(raw, server_hostname="localhost")


def send_std(port, cafile, ident, pairs):
    body = "\r\n".join(f"{k}={v}" for k, v in pairs).encode()
    with connect(port, cafile) as s:
        s.sendall(STX + ident.encode() + FS + body + ETX)
        data = b""
        while ETX not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    frame = data[data.find(STX) + 1:data.find(ETX)] if ETX in data else data
    ident_back, _, text = frame.partition(FS)
    print(f"STD answer for '{ident_back.decode()}':")
    pairs = {}
    for line in text.decode(errors="replace").splitlines():
        print("  " + line)
        key, _, value = line.partition("=")
        pairs[key] = value
    return pairs


def send_json(port, cafile, ident, pairs):
    body = json.dumps({"PaymentTrans": {ident: dict(pairs)}}).encode()
    head = (f"POST / HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with connect(port, cafile) as s:
        s.sendall(head + body)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head_end = data.find(b"\r\n\r\n")
            if head_end >= 0:
                length = 0
                for line in data[:head_end].split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(data) >= head_end + 4 + length:
                    break
    status = data.split(b"\r\n", 1)[0].decode()
    answer = json.loads(data[data.find(b"\r\n\r\n") + 4:] or b"{}")
    print(f"JSON answer ({status}):")
    print(json.dumps(answer, indent=2))
    return answer.get("PaymentResp", {}).get(ident, {})


def main(argv):
    expect = None
    if len(argv) > 2 and argv[1] == "--expect":
        expect, argv = argv[2], argv[:1] + argv[3:]
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    kind, port, cafile, ident = argv[1], int(argv[2]), argv[3], argv[4]
    pairs = [a.split("=", 1) for a in argv[5:]]
    answer = (send_std if kind == "std" else send_json)(port, cafile, ident, pairs)
    if expect is not None and answer.get("o_errorcode") != expect:
        print(f"expected o_errorcode {expect}, got {answer.get('o_errorcode')!r}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
