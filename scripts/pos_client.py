#!/usr/bin/env python3
"""A point-of-sale client in a few lines: sends one request to ordanel over TLS
as an STD frame or as an HTTP POST with a JSON body, and prints the answer.

  pos_client.py std  PORT CAFILE IDENT key=value [key=value ...]
  pos_client.py json PORT CAFILE IDENT key=value [key=value ...]

With --expect WORD first, it exits 1 unless the answer's o_errorcode is WORD;
with --expect KEY=VALUE, unless the answer's KEY is VALUE (--expect o_state=up
tells a service that takes work from one that is stopping).  --expect may be
given more than once: every one must hold.
With --fail-on KEY=VALUE first, an answer whose KEY is VALUE ends it at once
with exit status 4 and the answer's verbiage on standard error, before any
--expect is looked at: a loop that waits for --expect o_state=up stops on
--fail-on o_state=settings_error (a service that will never take work until
its settings file is corrected).  It may be given more than once.
With --wait SECONDS first, it waits that long for the answer instead of as long
as a sale may take.
When ORDANEL_SHAREDSECRET is set in its environment, it signs the requests
that ordanel/sharedsecret guards (version, shutdown, standalone, devicetypes,
docs and the device lists); ORDANEL_SHAREDSECRET_MC signs the master commands
(modifyconfig, ipclientlist, sysinfo).  A signed request gets an o_id (the
identifier, unless one is given), o_req_sequence, o_req_timestamp and
o_req_hmacsha256.  When the service cannot be reached, refuses the link or
does not answer in time, it says so in one line and exits 3.
"""
import hashlib
import hmac
import json
import os
import secrets
import socket
import ssl
import sys
import time

STX, FS, ETX = b"\x02", b"\x1c", b"\x03"

# The longest a sale may take with the service's default settings, as
# docs/flows.md ("How long a sale may take") adds it up: up to three passes
# (the sale and two retries) from the card read to the payment server's
# answer, and the steps a sale takes once.
TERMINAL_WAIT_S = 150  # the card read, and each prompt on the terminal but a confirmation
CONFIRM_WAIT_S = 600  # a yes/no confirmation on the terminal (the amount, a retry)
CHIP_STEP_S = 90  # a chip step on the terminal
SERVER_ANSWER_S = 30 + 65  # the sale's answer: its timeout plus the margin while the link is made
SERVER_SHORT_S = 10  # the card type, the EMV completion, the signature image
# card read, chip start and continue, card type, card class, PIN, cash back,
# amount confirmation, the sale's answer
SALE_PASS_S = TERMINAL_WAIT_S + 2 * CHIP_STEP_S + SERVER_SHORT_S + 3 * TERMINAL_WAIT_S + CONFIRM_WAIT_S + SERVER_ANSWER_S
# tip, two retry questions, card removal, signature; the chip's completion on
# the terminal and at the server, the signature image, a reversal
SALE_ONCE_S = 3 * TERMINAL_WAIT_S + 2 * CONFIRM_WAIT_S + CHIP_STEP_S + 2 * SERVER_SHORT_S + SERVER_ANSWER_S
SALE_MAX_S = 3 * SALE_PASS_S + SALE_ONCE_S
# What runs before the sale (the terminal's opening and checks) and the
# network's share fit in the minute on top.
DEFAULT_WAIT_S = SALE_MAX_S + 60


# The actions each secret signs.
SIGNED = {"version", "shutdown", "standalone", "devicetypes", "docs", "hidlist", "usblist", "seriallist",
          "bluetoothlist", "blelist", "mfilist"}
MASTER = {"modifyconfig", "ipclientlist", "sysinfo"}


def sign(pairs, ident):
    """pairs with a signature, when the environment holds the secret of
    their action."""
    action = next((v for k, v in pairs if k == "o_action"), "").lower()
    secret = os.environ.get("ORDANEL_SHAREDSECRET_MC" if action in MASTER else "ORDANEL_SHAREDSECRET", "")
    if not secret or action not in SIGNED | MASTER:
        return pairs
    given = dict(pairs)
    added = {"o_id": given.get("o_id") or ident, "o_req_sequence": given.get("o_req_sequence") or secrets.token_hex(8),
             "o_req_timestamp": given.get("o_req_timestamp") or str(int(time.time()))}
    text = given["o_action"] + added["o_id"] + added["o_req_sequence"] + added["o_req_timestamp"]
    added["o_req_hmacsha256"] = hmac.new(secret.encode(), text.encode(), hashlib.sha256).hexdigest()
    return [[k, v] for k, v in pairs if k not in added] + [[k, v] for k, v in added.items()]


class Failed(Exception):
    """The request got no answer; the text says why, in one line."""


def connect(port, cafile, wait):
    try:
        ctx = ssl.create_default_context(cafile=cafile)
    except (OSError, ssl.SSLError) as e:
        raise Failed(f"cannot read the CA file {cafile}: {e}")
    try:
        raw = socket.create_connection(("127.0.0.1", port), timeout=wait)
    except OSError as e:
        raise Failed(f"cannot connect to 127.0.0.1:{port}: {e.strerror or e}")
    try:
        return ctx.wrap_socket(raw, server_hostname="localhost")
    except (OSError, ssl.SSLError) as e:
        raw.close()
        raise Failed(f"no TLS link with 127.0.0.1:{port}: {e}")


def receive(s, port, wait, done):
    """Reads until done(data) or the service closes; Failed when nothing
    came within wait seconds or the link broke."""
    data = b""
    try:
        while not done(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        raise Failed(f"no answer from 127.0.0.1:{port} within {wait:g} s")
    except OSError as e:
        raise Failed(f"the link to 127.0.0.1:{port} broke: {e}")
    if not data:
        raise Failed(f"127.0.0.1:{port} closed the link without answering")
    return data


def send_std(port, cafile, ident, pairs, wait):
    body = "\r\n".join(f"{k}={v}" for k, v in pairs).encode()
    with connect(port, cafile, wait) as s:
        s.sendall(STX + ident.encode() + FS + body + ETX)
        data = receive(s, port, wait, lambda d: ETX in d)
    frame = data[data.find(STX) + 1:data.find(ETX)] if ETX in data else data
    ident_back, _, text = frame.partition(FS)
    print(f"STD answer for '{ident_back.decode()}':")
    pairs = {}
    for line in text.decode(errors="replace").splitlines():
        print("  " + line)
        key, _, value = line.partition("=")
        pairs[key] = value
    return pairs


def whole_http_answer(data):
    head_end = data.find(b"\r\n\r\n")
    if head_end < 0:
        return False
    length = 0
    for line in data[:head_end].split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return len(data) >= head_end + 4 + length


def send_json(port, cafile, ident, pairs, wait):
    body = json.dumps({"PaymentTrans": {ident: dict(pairs)}}).encode()
    head = (f"POST / HTTP/1.1\r\nHost: localhost:{port}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n").encode()
    with connect(port, cafile, wait) as s:
        s.sendall(head + body)
        data = receive(s, port, wait, whole_http_answer)
    status = data.split(b"\r\n", 1)[0].decode(errors="replace")
    try:
        answer = json.loads(data[data.find(b"\r\n\r\n") + 4:] or b"{}")
    except ValueError as e:
        raise Failed(f"the answer ({status}) is no JSON: {e}")
    print(f"JSON answer ({status}):")
    print(json.dumps(answer, indent=2))
    return answer.get("PaymentResp", {}).get(ident, {})


def main(argv):
    expect = []
    fail_on = []
    wait = DEFAULT_WAIT_S
    while len(argv) > 2 and argv[1] in ("--expect", "--fail-on", "--wait"):
        if argv[1] == "--expect":
            key, eq, value = argv[2].partition("=")
            expect.append((key, value) if eq else ("o_errorcode", argv[2]))
        elif argv[1] == "--fail-on":
            key, eq, value = argv[2].partition("=")
            if not eq or not key:
                print(f"{argv[0]}: --fail-on takes KEY=VALUE, not {argv[2]!r}", file=sys.stderr)
                return 2
            fail_on.append((key, value))
        else:
            try:
                wait = float(argv[2])
            except ValueError:
                wait = 0
            if not wait > 0:
                print(f"{argv[0]}: --wait takes a number of seconds above 0, not {argv[2]!r}", file=sys.stderr)
                return 2
        argv = argv[:1] + argv[3:]
    if len(argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    kind, port, cafile, ident = argv[1], argv[2], argv[3], argv[4]
    # Anything else is a mistake of the command line: its usage, not a traceback.
    why = None
    if kind not in ("std", "json"):
        why = f"the kind is std or json, not {kind!r}"
    elif not port.isdigit() or not 0 < int(port) < 65536:
        why = f"the port is a number from 1 to 65535, not {port!r}"
    else:
        wrong = [a for a in argv[5:] if "=" not in a or a.startswith("=")]
        if wrong:
            why = (f"{wrong[0]!r} is not key=value (options go first)" if not wrong[0].startswith("--")
                   else f"the option {wrong[0]!r} goes before std or json")
    if why:
        print(f"{argv[0]}: {why}", file=sys.stderr)
        print(__doc__, file=sys.stderr)
        return 2
    port = int(port)
    pairs = sign([a.split("=", 1) for a in argv[5:]], ident)
    try:
        answer = (send_std if kind == "std" else send_json)(port, cafile, ident, pairs, wait)
    except Failed as e:
        print(f"{argv[0]}: {e}", file=sys.stderr)
        return 3
    for key, value in fail_on:
        if answer.get(key) == value:
            print(f"{argv[0]}: {key}={value}: {answer.get('verbiage', '')}", file=sys.stderr)
            return 4
    for key, value in expect:
        if answer.get(key) != value:
            print(f"expected {key} {value}, got {answer.get(key)!r}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
