"""The terminal a flow's black-box suite runs on, chosen by Q_TERMINAL (any
kind of KINDS below):

  fake (default)  the scripted fake terminal: one JSON script per terminal
                  name in a folder named by ORDANEL_FAKE_TERMINALS, every
                  call recorded beside it (Terminal.calls);
  rba             termsim's RBA terminal, o_devicetype ingenico_rba, over TCP
                  (o_device IP:127.0.0.1:<port>), or over a pseudo-terminal
                  (SER:<path>) on a bench made with mode="ser";
  upp             termsim's UPP terminal, o_devicetype ingenico_upp, over TLS
                  (TLS:127.0.0.1:<port>) with a throw-away certificate made
                  once per bench;
  tcpx            termsim's TCPX terminal, o_devicetype ingenico_tcpx, over
                  TCP (IP:127.0.0.1:<port>), or over a pseudo-terminal
                  (SER:<path>) on a bench made with mode="ser";
  neo             termsim's NEO reader (a VP5300), o_devicetype idtech_neo,
                  over USB HID reports carried by a test link (o_device
                  HID:<name>, the link in the file ORDANEL_TEST_LINKS names);
  cros            termsim's CROS reader (a WisePad 2), o_devicetype
                  bbpos_cros, over its Bluetooth handshake carried by a test
                  link (o_device BT:<name>, the link in the same file);
  cros_ble, neo_ble
                  the CROS and NEO readers over Bluetooth LE through the
                  simulated BlueZ on a private bus (o_device BLE:<address>):
                  GATT writes and notifications carry termsim's bytes;
  spectrum_pro    termsim's ID TECH Spectrum Pro, o_devicetype
                  idtech_spectrum_pro, over a pseudo-terminal (SER:<path>);
  augusta         termsim's ID TECH Augusta, o_devicetype idtech_augusta,
                  over USB HID reports carried by a test link (o_device
                  HID:<name>);
  xpi             termsim's XPI terminal, o_devicetype xpi, over TCP, or
                  over a pseudo-terminal on a bench made with mode="ser";
  pax             termsim's PAX terminal, o_devicetype pax, over TCP (it
                  closes the link after each answer), or over a
                  pseudo-terminal on a bench made with mode="ser";
  epe             termsim's Equinox EPE terminal, o_devicetype equinox_epe,
                  a web service over TCP;
  epson_esc, star_line, seiko
                  termsim's receipt printers (a TM-T20II, a TSP650II, an
                  RP-F10) with their cash drawers, o_devicetype as the
                  kind, over TCP, or over a pseudo-terminal on a bench made
                  with mode="ser";
  generic_barcode termsim's barcode scanner, o_devicetype generic_barcode,
                  over TCP, or over a pseudo-terminal on a bench made with
                  mode="ser";
  inateck         termsim's Inateck scanner, o_devicetype inateck, over a
                  pseudo-terminal on every bench (it has no TCP link).

The printers and scanners (family "peripheral") play only the device
actions; what their devices do (paper, cover, jam, drawer, a barcode, no
answer) a Scenario names with device=, and the kind turns it into its
profile.

Each kind is one entry of KINDS: its device type, how its termsim starts
for each bench mode (the o_device of each start is harness.DEVICE_FORMS),
how its record shows what it displayed, the cards it reads, its PIN,
prompt and signature asks, the answers its forms take for the customer's
buttons, its serial number and what a stopped terminal leaves for the next.
The helpers below read only the table, so a new kind is one more entry.

A suite says what the customer does as a Scenario: the cards brought, in
turn (Card: chip, tap, swipe, keyed, debit, gift, ebt, fallback, cancel at
the card prompt, nobody comes; with a PIN or a card decline), a signature,
answers to prompts, and what only one kind of terminal understands (fake=
script members such as capabilities, profile= termsim profile members).
The bench turns it into a fake script or a termsim profile:

    bench = Bench(cls.dir)                          # setUpClass
    cls.svc = bench.service(sections={...})         # ordanel that can reach it
    term = bench.terminal("name", Scenario(Card("swipe")))
    ask(cls.svc, dict(request, **term.pairs()))
    term.shown()           # display texts, on every kind
    term.calls("QD_dev_pin")   # fake only: the calls it took
    term.received("23.")   # termsim kinds only: the messages the host sent
    bench.close()                                   # tearDownClass

A fake terminal is a script file, so a test may use several at once; a
termsim terminal is a process of its own, stopped by close() or by
bench.close(), and a new one holds what the bench's last stopped terminal
was loaded with (Scenario(fresh=True): nothing), as one terminal would, so
a terminal per test costs no load and reboot.

skip_unless_fake(reason) marks a test that checks what only the fake
terminal can show (its exact call list, capability bits no real model
has); needs(slot, ...) one that needs what some kinds have no slot for
(one of SLOTS: a display, prompts, a PIN pad, a signature, ...), and a
scenario that brings a card, a button or a look at the display a kind has
not skips its test with the same one-line reason; without_terminal marks
one in which no terminal takes part, run once with the fake kind."""

import atexit
import dataclasses
import html
import json
import os
import re
import shutil
import tempfile
import unittest
import urllib.parse
from typing import Callable, Optional

import harness
from harness import DEVICE_FORMS, TERMSIM, Ordanel, PaymentServer, Termsim, calls_of, env_set, shared_keys


# A loyalty card: a stripe that is not a payment card's.
LOYALTY_TRACK = ";7777770000000001=99120000000000000000?"

# The card kinds a scenario may bring (Card below).
CARD_KINDS = ("chip", "tap", "swipe", "keyed", "debit", "gift", "loyalty", "ebt", "fallback", "cancel", "none")


@dataclasses.dataclass(frozen=True)
class Kind:
    """One kind of terminal the flows' suites run on.

    name: its Q_TERMINAL value; devicetype: its o_devicetype; family:
    "card" (a card terminal: every suite) or "peripheral" (a printer or
    scanner: the device actions).  sim: termsim's --type (None: the
    scripted fake terminal); starts: for each bench mode, how its termsim
    starts ("tcp", "tls", "pty": a key of DEVICE_FORMS).  calls: whether
    what it did is read from the fake's call list rather than from the
    termsim record.  shown(terminal): the texts it displayed;
    approval(terminal): whether it showed an approval; asks: what it was
    asked ("card", "pin", "confirm", "signature", and where a suite looks
    "input", "list", "tip", "reboot", ...), as the fake's call names or the
    prefixes of the host's messages that ask it, or as a function of the
    terminal that lists those messages; prompt_line(text): how a prompt's
    text stands in the message that asks it; maced(terminal): the MACs it
    made, in order, from its answers.  cards: each card
    kind as a termsim profile card; buttons: each button of a scenario as
    its form's answer, and button_member: where in the profile the answers
    go (a member and its key, or a member alone that lists them);
    button_members: the buttons whose answers go to a list of their own
    (a member and its key), for a terminal that asks them on another form;
    signature(): the profile's "signature".  serial and model: what it
    reports; seed(state): what a stopped terminal's --state leaves for the
    next one of the bench (Bench.keep).  link: the o_device word ("HID:",
    "BT:") when the service reaches it as <word><name> through a test link
    (link_members: more members of its entry in the links file, such as a
    HID link's "report_size"); profile: the termsim profile members every
    one of its terminals has; ignores: the members a suite gives every
    kind's profile that this kind has no use for (an RBA terminal's
    "config"); message(raw): a
    message of its record as the text received() and sent() give (None:
    as it is); pin_card and decline_card: the termsim card members of a
    card asking for a PIN and of one the chip declines at completion,
    after the sale went online (None: it has no such card); lacks: the slots it has not (keys of SLOTS; see needs);
    server: what every payment server of its suites is given for it
    (harness.SERVER_DEFAULTS: "rules" that end its scenario, "merchant"
    members every merchant gets unless it sets them).
    serial_profile(serial): the profile members of a terminal with a
    serial number of its own; loads(terminal): how many EMV loads it took,
    read from its record; held_loadid(state): the load id a stopped one
    holds, read from its --state; no_serial: the profile members of one
    that reports no serial number, and no_serial_answer: the verbiage a
    request to it is answered with (a driver that refuses to open it names
    its own); left_in: (card members, profile members) of a card the
    customer leaves in the reader after the sale; encrypted_reads: its card
    data come encrypted, so a PIN asked again needs the card read again;
    clear_reads: the profile members of one that leaves stripes in the
    clear (None: it has no such setting, its stripes come encrypted only);
    encrypted_profile: those of one that gives a stripe encrypted only
    (None: no such terminal of the kind);
    answers(buttons, prompts): the profile members of a terminal whose
    customer presses a Scenario's buttons and answers the point of sale's
    prompts (the profile member "prompts" a suite gives, by the RBA
    message that asks: "24" a form's button),
    for a kind whose answers are not form answers (None: buttons go to
    button_member, prompts as they are).
    devices: the point-of-sale devices it has ("printer", "drawer",
    "scanner"; see needs_device; a kind with a printer prints receipts
    itself, a print is not refused); stage(device): the profile members of
    one whose devices do what a Scenario's device= says (its keys: "paper",
    "cover", "jam", "drawer", "silent", "barcode"), None when it cannot;
    printed(term): the texts its printer printed, as bytes;
    stored_size(state, name): the size of the file it keeps under the
    name it was uploaded as, read from its --state (None: it has none).
    cannot_run_plan: why a card terminal of the kind cannot take the
    requests of the tester's acceptance plan (tests/acceptance; None: it
    takes them)."""

    name: str
    devicetype: str
    family: str = "card"
    sim: Optional[str] = None
    starts: dict = dataclasses.field(default_factory=dict)
    calls: bool = False
    shown: Callable = None
    approval: Callable = None
    asks: dict = dataclasses.field(default_factory=dict)
    cards: dict = dataclasses.field(default_factory=dict)
    buttons: dict = dataclasses.field(default_factory=dict)
    button_member: tuple = ()
    button_members: dict = dataclasses.field(default_factory=dict)
    signature: Callable = None
    serial: Optional[str] = None
    model: Optional[str] = None
    seed: Callable = None
    link: Optional[str] = None
    link_members: dict = dataclasses.field(default_factory=dict)
    bluez: Optional[dict] = None
    profile: dict = dataclasses.field(default_factory=dict)
    ignores: frozenset = frozenset()
    message: Callable = None
    pin_card: Optional[dict] = dataclasses.field(default_factory=lambda: {"cvm": "pin"})
    decline_card: Optional[dict] = dataclasses.field(default_factory=lambda: {"outcome": "D"})
    lacks: frozenset = frozenset()
    server: dict = dataclasses.field(default_factory=dict)
    serial_profile: Callable = None
    loads: Callable = None
    held_loadid: Callable = None
    no_serial: dict = dataclasses.field(default_factory=dict)
    no_serial_answer: str = "No serial number found"
    left_in: tuple = ({}, {})
    prompt_line: Callable = lambda text: "TPROMPTLINE1," + text
    maced: Callable = lambda term: [m.split(".", 1)[1] for m in term.sent() if m.startswith(("80.0", "81.0"))]
    encrypted_reads: bool = False
    clear_reads: Optional[dict] = dataclasses.field(default_factory=lambda: {"encryption": "0"})
    encrypted_profile: Optional[dict] = None
    answers: Callable = None
    devices: frozenset = frozenset()
    stage: Callable = None
    printed: Callable = lambda term: [bytes.fromhex(p["text"]) for p in term.sim.state()["prints"]]
    stored_size: Callable = lambda state, name: state.get("files", {}).get("/HOST/" + name.upper())
    cannot_run_plan: Optional[str] = None

    @property
    def a_terminal(self):
        """How a skip names it: "a neo terminal", "an augusta terminal"."""
        return ("an " if self.name[0] in "aeiou" else "a ") + self.name + " terminal"

    def device(self, start, first, serial=None):
        """The o_device of one of its termsim terminals started as start."""
        return DEVICE_FORMS[start].format(first=first, serial=serial or self.serial)


def signature_vectors():
    """A signature as the RBA and UPP terminals keep it: a pen-down marker
    with its start point, then moves of 9-bit dx, dy packed in three
    characters."""
    def point(dx, dy):
        dx, dy = dx & 0x1FF, dy & 0x1FF
        return chr(0x20 + (dx >> 3)) + chr(0x20 + (dy >> 3)) + chr(0x20 + (((dx & 7) << 3) | (dy & 7)))

    def stroke(x, y):
        return chr(0x60 | (((x >> 9) & 3) << 2) | ((y >> 9) & 3)) + point(x, y)

    return stroke(100, 300) + "".join(point(7 if i % 2 == 0 else 5, 0x1FC if i % 3 == 0 else 6)
                                      for i in range(40)) + stroke(150, 200) + point(30, 30)


def _fake_shown(term):
    return [c["args"].get("text") for c in term.calls("QD_dev_display_string")]


def _fake_approval(term):
    return bool(term.calls("QD_dev_display_approval")) or "APPROVED" in term.shown()


FAKE_KIND = Kind(
    name="fake", devicetype="fake", calls=True, shown=_fake_shown, approval=_fake_approval,
    asks={"card": ("QD_dev_payment_start", "QD_dev_nonfinancial_swipe"), "pin": ("QD_dev_pin",),
          "confirm": ("QD_dev_confirm",), "signature": ("QD_dev_signature",), "input": ("QD_dev_input",),
          "list": ("QD_dev_select_list",), "tip": ("QD_dev_select_amount",), "reboot": ("QD_dev_reboot",)},
    model="M400", devices=frozenset({"printer", "drawer", "scanner"}),
    # The tester's device lists keep only a device type the service lists.
    cannot_run_plan="the service lists no fake terminal among its device types, and the tester's device lists "
                    "replace a type given on its command line by a listed one")


# What a kind's asks fall back to where it names no messages of its own:
# those of the RBA and UPP terminals (a reboot, an amount chosen from a
# form, digits typed in, a list).
ASKS_DEFAULT = {"reboot": ("97.",), "tip": ("24.VQASEL.K3Z",), "input": ("21.", "27."), "list": ("35.",)}


# The text line a display message of the RBA and UPP terminals carries.
TEXT_FORM = "24.MSG.K3Z\x1cTPROMPTLINE1,"


def _rba_shown(term):
    return [m[len(TEXT_FORM):] for m in term.received(TEXT_FORM)]


def _rba_approval(term):
    # The approval text or clip, then the screen cleared.
    got = term.received()
    at = [i for i, m in enumerate(got) if m == TEXT_FORM + "APPROVED" or m.startswith("24.VQAPPR")]
    return bool(at) and any(m.startswith("00.") for m in got[at[-1]:])


def _rba_seed(state):
    # Its configuration, and files of the sizes it held.
    return {"config": state.get("config", {}),
            "files": {name: "x" * size for name, size in state.get("files", {}).items()}}


# The number of the Visa credit card a customer swipes or keys in, on every
# kind (the readers with one stripe card of their own carry this one too):
# what a receipt masks.
VISA_PAN = "4111111111111111"

# The cards of the fake terminal (devices/drivers/fake) as termsim cards with
# the same number, so a test reads the same card data on every kind.
_RBA_CARDS = {
    "chip": {"kind": "chip"},
    "tap": {"kind": "tap"},
    "swipe": {"kind": "swipe", "pan": VISA_PAN, "exp": "2712"},
    "keyed": {"kind": "keyed", "pan": VISA_PAN, "exp": "2712"},
    "debit": {"kind": "swipe", "pan": "4512345678901234", "exp": "2712"},
    "gift": {"kind": "swipe", "pan": "6006490000000004", "exp": "2712"},
    "loyalty": {"kind": "swipe", "pan": "7777770000000001", "exp": "9912"},
    "ebt": {"kind": "swipe", "pan": "5076800000000001", "exp": "2712"},
    "fallback": {"kind": "fallback"},
    "cancel": {"kind": "cancel"},
    "none": {"kind": "none"},
}

RBA_KIND = Kind(
    name="rba", devicetype="ingenico_rba", sim="rba", starts={"ip": "tcp", "ser": "pty"},
    shown=_rba_shown, approval=_rba_approval,
    asks={"card": ("23.",), "pin": ("31.",), "confirm": ("24.VQAMTV.K3Z",), "signature": ("20.",),
          "open": ("07.",), "continue": ("33.09.",), "complete": ("33.04.",), "clock": ("28.90000202",),
          "input": ("21.", "27."), "list": ("35.",), "tip": ("24.VQASEL.K3Z",), "reboot": ("97.",)},
    cards=_RBA_CARDS,
    # A form's answer: status "0", then the button.
    buttons={True: "0Y", False: "0N", "cancel": "0\x1b", "debit": "0a", "credit": "0b"},
    button_member=("prompts", "24"), signature=signature_vectors, serial=Termsim.serial, model="iSC250",
    seed=_rba_seed, serial_profile=lambda serial: {"serial": serial, "config": {"4.10": serial}},
    # An EMV load writes the contact configuration file first.
    loads=lambda term: len([m for m in term.received("62.") if "EMVCONTACT.XML" in m[:40]]),
    held_loadid=lambda state: state["config"].get("14.3", ""),
    no_serial={"serial": "   ", "manuf_serial": "   "}, left_in=({"removal_ms": 60000}, {}))

# The UPP dialect: the same messages, its own device type and model, over TLS.
UPP_KIND = dataclasses.replace(RBA_KIND, name="upp", devicetype="ingenico_upp", sim="upp", starts={"ip": "tls"},
                               model="L5000", encrypted_reads=True, encrypted_profile={})


# The TCPX terminal's card prompts (the last lines of a "58" yes/no screen
# while its reader waits).
_TCPX_CARD_PROMPTS = ("INSERT SWIPE OR TAP", "SWIPE CARD", "INSERT CARD", "INSERT OR SWIPE CARD", "TAP CARD",
                      "SWIPE OR TAP CARD", "INSERT OR TAP CARD")


def _tcpx_text(message):
    """The text of a "58" display: its 16-character lines, trimmed."""
    body = message[len("58.") + 4:]
    return " ".join(line for line in (body[i:i + 16].strip() for i in range(0, len(body), 16)) if line)


def tcpx_unpack(chars):
    """The bytes of a TCPX "F0"/"F1" payload: six bits a character."""
    bits = "".join(format(ord(c) & 0x3F, "06b") for c in chars)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits) - len(bits) % 8, 8))


def tcpx_vega_commands(term):
    """The VEGA commands the host sent: (service code, rcode, data)."""
    out = []
    for m in term.received("F1."):
        f = tcpx_unpack(m[3:])
        if len(f) >= 34 and f[2] == 4:
            out.append((f[30], f[31], f[34:34 + (f[32] | f[33] << 8)]))
    return out


def _tcpx_loads(term):
    # VEGA's init (service code 0) carries a load's chunks; the last is flagged 0.
    return len([c for c in tcpx_vega_commands(term) if c[0] == 0 and c[2][:1] == b"\0"])


def _tcpx_vega_asks(scode):
    # The host's answers to one of VEGA's calls: 18 the call-back (the
    # payment's continue), 14 going online (its completion).
    return lambda term: [c for c in tcpx_vega_commands(term) if c[0] == scode]


def _tcpx_shown(term):
    # Not its idle screen: the blank screen and the welcome text that stands
    # in for a missing idle picture ("6U") when the host lets it go.
    out, idle = [], False
    for m in term.received():
        if m.startswith("6U."):
            idle = True
        elif m.startswith("58."):
            text = _tcpx_text(m)
            if text and not idle:
                out.append(text)
            idle = False
    return out


def _tcpx_approval(term):
    return "APPROVED" in term.shown()


def _tcpx_card_prompt(message):
    return message.startswith("58.A0") and _tcpx_text(message).endswith(_TCPX_CARD_PROMPTS)


def _tcpx_card_asks(term):
    return [m for m in term.received("58.A0") if _tcpx_card_prompt(m)]


def _tcpx_confirm_asks(term):
    return [m for m in term.received("58.A0") if not _tcpx_card_prompt(m)]


TCPX_KIND = Kind(
    name="tcpx", devicetype="ingenico_tcpx", sim="tcpx", starts={"ip": "tcp", "ser": "pty"},
    shown=_tcpx_shown, approval=_tcpx_approval,
    # It has no signature pad: no message asks for one.
    asks={"card": _tcpx_card_asks, "pin": ("69.",), "confirm": _tcpx_confirm_asks, "signature": (),
          "open": ("51.",), "continue": _tcpx_vega_asks(18), "complete": _tcpx_vega_asks(14), "clock": ("6T.",),
          # Its entries (user input, keyed card), its menus, its reboot.
          "input": ("68.", "6K."), "list": ("6C.",), "tip": ("6C.",), "reboot": ("ER.",)},
    # A prompt's text is laid out in 16-character lines.
    prompt_line=lambda text: text,
    maced=lambda term: [m[len("6E.0"):] for m in term.sent() if m.startswith("6E.0")],
    cards=_RBA_CARDS,
    # The customer's answers as whole replies: "58" for a yes/no screen
    # (its red key says no), "6C" for the card-class menu (item, then its
    # tag) and for an amount menu ("0a", a form's first button: its first
    # item); "" a yes/no screen nobody answers.
    buttons={True: "58.0F", False: "58.0D", "cancel": "58.0D", "debit": "6C.0020002", "credit": "6C.0010001",
             "0a": "6C.001", "": "58."},
    button_member=("prompts", "buttons"), serial="12345678", model="iPP320",
    # The load id its data table holds ("60"): what a load leaves behind.
    seed=lambda state: {"loadid": state["loadid"]} if state.get("loadid") else {},
    serial_profile=lambda serial: {"serial": serial}, loads=_tcpx_loads,
    held_loadid=lambda state: state.get("loadid") or "", no_serial={"serial": ""},
    # A card left in stays until asked out, then 10 s more: a chip sale
    # canceled after the card completed is answered only once the card is
    # out (the service's removal wait, then the close's), well within the
    # point of sale's minute.
    left_in=({"stays": True}, {"removal_ms": 10000}),
    # It takes master/session PINs only; its prompts are yes/no screens and
    # menus of amounts and card classes.
    lacks=frozenset({"dukpt", "signature", "upload", "cardread", "entry", "list", "pole"}))


def _neo_message(raw):
    """A NEO frame as its command code (sub-command or status in the low
    byte), then its data as hex: "0240 9C0100...", "6012"."""
    b = raw.encode("latin-1")
    if len(b) < 16 or not b.startswith(b"ViVOtech2\0"):
        return b.hex().upper()
    data = b[14:14 + int.from_bytes(b[12:14], "big")].hex().upper()
    return b[10:12].hex().upper() + (" " + data if data else "")


# The fake terminal's cards as NEO reader cards: a NEO reader reads chip,
# tap and swipe, and has no keypad (no keyed entry, no cancel key, no PIN).
_NEO_CARDS = {k: dict(c) for k, c in _RBA_CARDS.items() if k not in ("keyed", "fallback", "cancel")}
_NEO_CARDS.update({"chip": {"kind": "chip", "pan": "4111111111111111"},
                   "tap": {"kind": "tap", "pan": "4111111111111111"}})

NEO_KIND = Kind(
    name="neo", devicetype="idtech_neo", sim="neo", starts={"ip": "tcp"}, link="HID:", profile={"link": "hid"},
    shown=lambda term: [], approval=lambda term: False, message=_neo_message,
    asks={"card": ("0240", "6010"), "pin": (), "confirm": (), "signature": (), "open": ("0901",),
          "continue": ("6011",), "complete": ("6012",), "clock": ()},
    cards=_NEO_CARDS, pin_card=None, decline_card={"result": "decline"}, serial="5300000001", model="VP5300",
    seed=lambda state: {"load_id": state.get("load_id", "")},
    # A load sets the reader's configuration (LOA) once.
    serial_profile=lambda serial: {"serial": serial}, loads=lambda term: len(term.received("6016")),
    held_loadid=lambda state: state.get("load_id", ""), no_serial={"serial": "   "},
    lacks=frozenset({"display", "buttons", "prompts", "confirm", "cardclass", "pin", "signature", "mac", "upload",
                     "print", "reboot", "clock", "cardread"}),
    # The reader is loaded as configuration 2C, which takes no PIN: the
    # terminal parameters are those of its row of the reader's LOA list
    # (the payment server's built-in ones include PIN).
    server={"rules": ({"action": "termload", "match": {"termload": "termparams"},
                       "answer": {"termtype": "21", "termcaps": "6028C8", "addltermcaps": "F000F0A001"}},)})

def _tlv_items(data):
    """The top-level BER-TLV objects of data as (tag hex, value bytes)."""
    out, i = [], 0
    while i < len(data):
        start = i
        if data[i] & 0x1F == 0x1F:
            i += 1
            while i < len(data) and data[i] & 0x80:
                i += 1
        i += 1
        if i >= len(data):
            break
        tag, n = data[start:i].hex().upper(), data[i]
        i += 1
        if n & 0x80:
            k, n = n & 0x7F, 0
            for _ in range(k):
                n, i = (n << 8) | (data[i] if i < len(data) else 0), i + 1
        out.append((tag, data[i:i + n]))
        i += n
    return out


def _cros_message(raw):
    """A CROS message as its command code, then its data as hex ("8200
    9C0104...", "8009"); a display message that asks for a confirmation
    is "8134+"."""
    b = raw.encode("latin-1")
    if len(b) < 6:
        return b.hex().upper()
    data = b[5:5 + int.from_bytes(b[3:5], "big")]
    code = b[:2].hex().upper()
    if code == "8134" and dict(_tlv_items(data)).get("DF8523") == b"\x01":
        code += "+"
    return code + (" " + data.hex().upper() if data else "")


def _cros_shown(term):
    # The texts of its display messages (DF8522).
    return [dict(_tlv_items(bytes.fromhex(m.split(" ", 1)[1]))).get("DF8522", b"").decode("latin-1")
            for m in term.received("8134") if " " in m]


# The fake terminal's cards as CROS reader cards: a CROS reader reads chip,
# tap and swipe, takes a card number on its keys, and asks no PIN.
_CROS_CARDS = {k: dict(c) for k, c in _RBA_CARDS.items() if k != "fallback"}
_CROS_CARDS.update({"chip": {"kind": "chip", "pan": "4111111111111111", "exp": "2712"},
                    "tap": {"kind": "tap", "pan": "4111111111111111", "exp": "2712"}})

# An RBA form's answers as a CROS reader's customer gives them: yes, no,
# its red key, and the first to third of a form's buttons (a tip's).
_CROS_FORM_ANSWERS = {"0Y": True, "0N": False, "0\x1b": "cancel", "0a": 1, "0b": 2, "0c": 3}


def _cros_answers(buttons, prompts):
    """A CROS reader's answers: each confirmation's (DF8524) in turn and
    the tip its customer picks (the first to third percentage); it asks
    no card class."""
    out, confirm = {}, []
    for b in list(buttons) + list(prompts.get("24", ())):
        b = _CROS_FORM_ANSWERS.get(b, b) if isinstance(b, str) else b
        if isinstance(b, bool) or b == "cancel":
            confirm.append(CROS_KIND.buttons[b])
        elif b in (1, 2, 3):
            out["tip_choice"] = b
        elif b not in ("debit", "credit"):
            raise ValueError("a CROS reader has no button %r" % (b,))
    unknown = set(prompts) - {"24"}
    if unknown:
        raise ValueError("a CROS reader has no prompt answers %s" % sorted(unknown))
    if confirm:
        out["buttons"] = {"confirm": confirm}
    return out


CROS_KIND = Kind(
    name="cros", devicetype="bbpos_cros", sim="cros", starts={"ip": "tcp"}, link="BT:", profile={"link": "bt"},
    shown=_cros_shown, approval=lambda term: "APPROVED" in term.shown(), message=_cros_message,
    # The open reads the reader's EMV settings (9F4E 9F33 9F35 9F40); the
    # kernel goes on once the host sets the amount it asked for, and
    # completes with the host's answer; a tip is picked on an input
    # request of entry 05 (DF851E).
    asks={"card": ("8200",), "pin": (), "confirm": ("8134+",), "signature": (),
          "open": ("8270 DF0A089F4E9F339F359F40",), "continue": ("8206",), "complete": ("8218",),
          "tip": ("8202 DF851E0105",)},
    cards=_CROS_CARDS,
    # A confirmation's answer (DF8524): yes, no; its red key is a "no".
    buttons={True: 0, False: 1, "cancel": 1}, answers=_cros_answers,
    pin_card=None, decline_card={"reversal": True, "result": 2}, serial="WP20000001", model="WPC2",
    seed=lambda state: {"slots": state.get("slots", {})},
    # Its capabilities name no confirmation: the card flows never ask one.
    # An amount keyed on it is answered as an amount ("amount"), which the
    # point of sale's input request does not take as its input.
    lacks=frozenset({"pin", "dukpt", "cardclass", "confirm", "list", "signature", "mac", "upload", "print",
                     "reboot", "clock", "cardread", "pole", "entry"}),
    ignores=frozenset({"config", "files"}),
    no_serial={"serial": "   "},
    # A card left in stays through whatever the host sends and is taken 10 s
    # after the transaction result: a cancel that reaches the completion
    # before its own removal wait waits for the card in its clean-up (up to
    # 90 s), so a card that never left would outlast the point of sale's
    # minute whenever the cancel comes that early (on a slower link).
    left_in=({"stays": True, "removal_ms": 10000}, {}),
    serial_profile=lambda serial: {"serial": serial},
    # Every load reads the reader's AID list first; the reader keeps the
    # load id it was given (9F4E).
    loads=lambda term: len(term.received("8288")),
    held_loadid=lambda state: state.get("slots", {}).get("loadid", ""))

# The ID TECH NGA readers: each command is a frame's payload, whose leading
# bytes name it.
NGA_DISPLAY_LINE = "\x8aF&"      # 8A 46 26 nn: a line on the Spectrum Pro's PIN pad
NGA_EMV_START = "rF\x05\x01"     # 72 46 05 01
NGA_PIN = "vF\xae"               # 76 46 AE
NGA_LOAD = "rF\x02\x03"          # 72 46 02 03: the terminal data, once a load
NGA_EMV_CONTINUE = "rF\x05\x02"  # 72 46 05 02
NGA_EMV_COMPLETE = "rF\x05\x03"  # 72 46 05 03
NGA_OPEN = "vF#"                  # 76 46 23: the extended identity, once an open


# What the reader's own card prompts show.
NGA_PROMPTS = ("INSERT CARD", "PLEASE REMOVE CARD")


def _nga_shown(term):
    # Each screen (its lines 0 to 3, a blank one " ") as one text, but the
    # reader's own card prompts.
    screens = []
    for m in term.received(NGA_DISPLAY_LINE):
        index, line = ord(m[len(NGA_DISPLAY_LINE)]), m[len(NGA_DISPLAY_LINE) + 1:]
        if index == 0 or not screens:
            screens.append([])
        if line.strip():
            screens[-1].append(line.strip())
    texts = [" ".join(lines) for lines in screens]
    return [t for t in texts if t and not any(p in t for p in NGA_PROMPTS)]


def _nga_amount_menus(term):
    # A tip or cash-back menu drawn with its first entry chosen: "* TIP: 15 %".
    return [m for m in term.received(NGA_DISPLAY_LINE + "\x00* ") if m.rstrip().endswith(" %") or ": $" in m]


def _nga_approval(term):
    return "APPROVED" in " ".join(term.shown())


def _nga_loads(term):
    return len(term.received(NGA_LOAD))


def _nga_held_loadid(state):
    # The load id of its terminal data (9F4E), kept as hex.
    return bytes.fromhex(state.get("loadid_hex", "")).decode("latin-1")


def _nga_seed(state):
    # The load the reader holds and its PIN pad's pairing.
    return {k: state[k] for k in ("terminal_data", "loadid_hex", "pinpad") if k in state}


SPECTRUM_PRO_KIND = Kind(
    name="spectrum_pro", devicetype="idtech_spectrum_pro", sim="spectrum_pro", starts={"ip": "pty", "ser": "pty"},
    # A prompt's text stands on a display line of its own.
    prompt_line=lambda text: text,
    shown=_nga_shown, approval=_nga_approval,
    asks={"card": (NGA_EMV_START,), "pin": (NGA_PIN,), "confirm": (NGA_DISPLAY_LINE + "\x03F1-YES",),
          "signature": (), "open": (NGA_OPEN,), "continue": (NGA_EMV_CONTINUE,), "complete": (NGA_EMV_COMPLETE,),
          "reboot": ("vF.",), "tip": _nga_amount_menus, "input": ("uF\"\x00",)},
    # A contact reader: no tap, no keyed entry, and its stripe reads carry
    # one test card.
    cards={"chip": {"kind": "chip"}, "swipe": {"kind": "swipe"}, "fallback": {"kind": "fallback"},
           "cancel": {"kind": "cancel"}, "none": {"kind": "none"}},
    # The PIN pad's keys: F1 yes, F3 no, its Cancel key; a menu (the card
    # classes credit then debit, the tips) is moved down with F2 and chosen
    # with F3 ("0a": the first entry, as an RBA form's first button); nobody
    # presses anything ("").
    buttons={True: "F1", False: "F3", "cancel": "C", "credit": "F3", "debit": ["F2", "F3"], "0a": "F3", "": []},
    button_member=("keys",),
    serial="SP123456", model="Spectrum Pro", seed=_nga_seed,
    serial_profile=lambda serial: {"serial": serial}, loads=_nga_loads, held_loadid=_nga_held_loadid,
    no_serial={"serial": "   "},
    # It sets no clock, takes firmware images only, has no pole display,
    # and its PIN pad types digits for a phone number, an invoice or a ZIP
    # code, not an amount or a choice from a list.
    lacks=frozenset({"signature", "mac", "print", "cardread", "clock", "upload", "list", "entry",
                     "pole"}),
    # Its PIN pad takes PINs and signatures are on paper: the configuration
    # that says so.
    server={"merchant": {"loa_id": "1C"}})

# The Augusta: a USB HID reader reached through a test link, no PIN pad,
# display nor buttons; its configurations take signatures only.
AUGUSTA_KIND = Kind(
    name="augusta", devicetype="idtech_augusta", sim="augusta", starts={"ip": "tcp"}, link="HID:",
    link_members={"report_size": 65}, profile={"link": "hid", "report_size": 65},
    asks={"card": (NGA_EMV_START, "sFP\x01\x30"), "pin": (), "confirm": (), "signature": (), "open": ("x1",),
          "continue": (NGA_EMV_CONTINUE,), "complete": (NGA_EMV_COMPLETE,), "clock": ("xS\x01P\x08\x06",),
          "reboot": ("xFI",)},
    cards={"chip": {"kind": "chip"}, "swipe": {"kind": "swipe"}, "none": {"kind": "none"}},
    serial="AU000001", model="Augusta", seed=_nga_seed,
    serial_profile=lambda serial: {"serial": serial}, loads=_nga_loads, held_loadid=_nga_held_loadid,
    no_serial={"serial": "   "},
    lacks=frozenset({"display", "buttons", "prompts", "confirm", "cardclass", "pin", "signature", "mac", "print",
                     "cardread", "upload"}),
    # Seen in the acceptance run: the split sale's finish answers, then the
    # service keeps the transaction "Waiting for card removal" for more than
    # a minute, and the plan's next tests find the reader in use.
    cannot_run_plan="after a split sale's finish an augusta reader is held waiting for the card's removal for "
                    "more than a minute, so the plan's next tests find it in use",
    server={"merchant": {"loa_id": "5C", "emv_termparams": {
        "countrycode": "840", "currencycode": "840", "currencyexp": "2", "termcaps": "6028C8",
        "addltermcaps": "6000F0A001", "termtype": "22", "loa_id": "5C", "emv_testmode": "false"}}})

# The text an XPI display message carries: its lines up to the "99999" behind them.
def _xpi_shown(term):
    shown = []
    for m in term.received("S14"):
        lines = m[3:].split("\x1c")[:-1]
        shown.append(" ".join(line for line in lines if line.strip()))
    return shown


def _xpi_approval(term):
    return "APPROVED" in term.shown()


# The XPI terminal takes the same cards; its keyed card answers the keyed request.
_XPI_CARDS = dict(_RBA_CARDS)


def _xpi_seed(state):
    # The files it was loaded with and its parameters (the load id).
    return {"files": state.get("files", {}), "params": state.get("params", {})}


# An XPI list ("S13"): its title on two lines of 9, then its labels.
def _xpi_list(message):
    fields = message[3:].split("\x1c")
    return " ".join(f for f in fields[:2] if f.strip()), [f for f in fields[2:] if f]


# The titles of the lists the driver asks on its own: the card class and
# the amounts to choose from.
_XPI_OWN_LISTS = ("SELECT PAYMENT TYPE", "TIP PERCENT", "CASHBACK AMOUNT")


def _xpi_lists(term, titles, own):
    """The "S13" lists asked with one of titles (own) or with another (not
    own), each as its title and labels in one line.  A title longer than
    its two lines shows its first words."""
    out = []
    for m in term.received("S13"):
        title, labels = _xpi_list(m)
        if (bool(title) and any(t.startswith(title) for t in titles)) == own:
            out.append(" ".join([title] + labels))
    return out


# An RBA form's answer as an XPI list's: its first to fourth button, or
# the customer's yes/no and card class.
_XPI_FORM_BUTTONS = {"0a": "10", "0b": "11", "0c": "12", "0d": "13"}


def _xpi_answers(buttons, prompts):
    """An XPI terminal's answers by command: yes/no on "S11" (an empty
    button: nobody answers), the card class and every choice from a list on
    "S13" (10 the first label), digits typed on "Z52"; prompts as an RBA
    terminal's are given ("21" digits, "35" the n-th item, "24" a form's
    button), each with its leading status 0."""
    out = {}

    def put(command, answer):
        out.setdefault(command, []).append(answer)

    for b in list(buttons) + list(prompts.get("24", ())):
        if b == "":
            put("S11", "silent")
        elif isinstance(b, bool) or b == "cancel":
            put("S11", XPI_KIND.buttons[b])
        elif b in ("credit", "debit"):
            put("S13", XPI_KIND.buttons[b])
        elif b in _XPI_FORM_BUTTONS:
            put("S13", _XPI_FORM_BUTTONS[b])
        else:
            raise ValueError("an XPI terminal has no button %r" % (b,))
    for typed in prompts.get("21", ()):
        put("Z52", "00000" + typed[1:])
    for item in prompts.get("35", ()):
        put("S13", "1%d" % (int(item[1:]) - 1))
    unknown = set(prompts) - {"21", "24", "35"}
    if unknown:
        raise ValueError("an XPI terminal has no prompt answers %s" % sorted(unknown))
    return {"prompts": out} if out else {}


def _xpi_held_loadid(state):
    # MLOADID holds the load id as hex.
    return bytes.fromhex(state.get("params", {}).get("MLOADID", "")).decode("latin-1")


XPI_KIND = Kind(
    name="xpi", devicetype="xpi", sim="xpi", starts={"ip": "tcp", "ser": "pty"},
    shown=_xpi_shown, approval=_xpi_approval,
    # A signature is asked by its first part ("S22" FS "0"), a tip or a
    # list by an "S13" list, a reboot by "M42".
    asks={"card": ("C30", "S20", "S16"), "pin": ("Z62",), "confirm": ("S11",),
          "signature": ("S22\x1c0",), "open": ("Z8",), "continue": ("C32",), "complete": ("C34",),
          "clock": ("M43",), "reboot": ("M42",), "input": ("Z52",),
          "tip": lambda term: _xpi_lists(term, ("TIP PERCENT",), True),
          "list": lambda term: _xpi_lists(term, _XPI_OWN_LISTS, False)},
    prompt_line=lambda text: "S11" + text,
    cards=_XPI_CARDS,
    # A confirmation's answer after "S11": "000", then 0 yes, 2 no (its
    # cancel key answers no: 1 is the correction key, which asks again);
    # the card class is picked from its "S13" list (CREDIT first, DEBIT
    # second).  _xpi_answers puts them in the profile.
    buttons={True: "00000", False: "00002", "cancel": "00002", "credit": "10", "debit": "11"},
    answers=lambda buttons, prompts: _xpi_answers(buttons, prompts),
    # Its card data are in the clear unless its profile says "TRA".
    clear_reads={}, encrypted_profile={"encryption": "TRA"},
    signature=lambda: 3, serial="123-456-789", model="v400c",
    seed=_xpi_seed, serial_profile=lambda serial: {"serial": serial},
    # A load ends by storing its load id.
    loads=lambda term: len(term.received("M44MLOADID=")),
    held_loadid=_xpi_held_loadid, no_serial={"serial": "   "},
    no_serial_answer="Could not open device: (DEVICE_ERROR) Could not read serial number",
    # A card left in is taken 20 s after the terminal first asks for it
    # (no cancel takes it back sooner).
    left_in=({"removal_ms": 20000}, {}),
    # Its entry takes a phone number, an invoice or a ZIP code, not an
    # amount; it does not offer its lists to the point of sale (no list
    # capability); it has no pole display.
    lacks=frozenset({"mac", "upload", "print", "list", "entry", "pole"}))

# The PAX terminal: its requests are "cmd FS 1.44 FS fields".
PAX_FS = "\x1c"


def _pax_fields(message):
    return message.split(PAX_FS)[2:]


def _pax_text(fields):
    """The text of an "A10" screen: its lines 1 to 3 are the second field,
    then the first and third after their "\\C" (a blank line is " "); the
    pole display's text is the first field alone."""
    if not fields or not fields[0].startswith("\\C"):
        return fields[0] if fields else ""
    lines = (fields[1] if len(fields) > 1 else "", fields[0][2:], fields[2][2:] if len(fields) > 2 else "")
    return "".join(line for line in lines if line != " ").strip()


def _pax_shown(term):
    return [t for t in (_pax_text(_pax_fields(m)) for m in term.received("A10")) if t]


def _pax_pin_asks(term):
    # An encrypted PIN ("A28"), or the security code typed in the clear.
    return term.received("A28") + [m for m in term.received("A36") if _pax_fields(m)[:1] == ["ENTER SECURITY CODE"]]


def _pax_yes_no(term, signature):
    # "A56" asks a yes/no question, or with "PLEASE SIGN" for the signature.
    return [m for m in term.received("A56") if (_pax_fields(m)[:1] == ["PLEASE SIGN"]) == signature]


# An RBA form's buttons as a PAX terminal's customer presses them on its
# button form ("A07"): the first to third.
_PAX_FORM_BUTTONS = {"0a": "1", "0b": "2", "0c": "3"}


def _pax_answers(buttons, prompts):
    """A PAX terminal's answers by answer command: the yes/no ones ("A57"),
    the buttons of its button form ("A07": the card class, a form's first
    to third button) and the point of sale's prompts by the RBA message
    that asks: "24" a form's button, "21" an entry (its status character
    first, then the text typed, "A37"); "" a yes/no question nobody
    answers (the terminal holds it until a cancel comes)."""
    out, held = {}, {}
    for b in list(buttons) + list(prompts.get("24", ())):
        if b == "":
            held["A56"] = {"hold": True}
        elif b in _PAX_FORM_BUTTONS or b in PAX_KIND.button_members:
            out.setdefault("A07", []).append(_PAX_FORM_BUTTONS.get(b) or PAX_KIND.buttons[b])
        else:
            out.setdefault("A57", []).append(PAX_KIND.buttons.get(b, b))
    out["A37"] = [typed[1:] for typed in prompts.get("21", ())]
    unknown = set(prompts) - {"24", "21"}
    if unknown:
        raise ValueError("a PAX terminal has no prompt answers %s" % sorted(unknown))
    members = {"prompts": {k: v for k, v in out.items() if v}}
    if held:
        members["faults"] = held
    return members


def _pax_entries(term):
    # Free entry ("A36"), but not the security code a keyed card asks.
    return [m for m in term.received("A36") if _pax_fields(m)[:1] != ["ENTER SECURITY CODE"]]


PAX_KIND = Kind(
    name="pax", devicetype="pax", sim="pax", starts={"ip": "tcp", "ser": "pty"},
    shown=_pax_shown, approval=lambda term: "APPROVED" in " ".join(term.shown()),
    asks={"card": ("A50",), "pin": _pax_pin_asks, "confirm": lambda term: _pax_yes_no(term, False),
          "signature": lambda term: _pax_yes_no(term, True), "open": ("A00",), "continue": ("A40",),
          "complete": ("A42",), "clock": (), "input": _pax_entries,
          "tip": lambda term: [m for m in term.received("A06") if _pax_fields(m)[:1] == ["TIP PERCENT"]],
          "reboot": ("A26",)},
    # A question's text is a field of its own in the message that asks.
    prompt_line=lambda text: PAX_FS + text + PAX_FS, answers=_pax_answers,
    cards=_RBA_CARDS,
    # The customer's answer to a yes/no question ("A57"): 1 yes, 2 no; the
    # cancel key answers the terminal's "user aborted" code.
    buttons={True: "1", False: "2", "cancel": "!100002", "credit": "1", "debit": "2"},
    button_member=("prompts", "A57"),
    # Its declining chip declines before the sale goes online: none refuses at completion.
    decline_card=None,
    # The card class is a button of its own form ("A07"): credit first, then debit.
    button_members={"credit": ("prompts", "A07"), "debit": ("prompts", "A07")},
    # Its signature text: points "x,y" by "^", pen lifts as 0,65535, "~" at the end.
    signature=lambda: "10,10^40,40^0,65535^40,10^10,40^0,65535~", serial="53100042", model="A60",
    # What it keeps: its variables (the load id among them) and the files of
    # the package it was loaded with.
    seed=lambda state: {"variables": state.get("variables", {}), "files": state.get("files", {})},
    # A load sends its package in chunks from offset 0.
    serial_profile=lambda serial: {"serial": serial},
    loads=lambda term: len([f for f in (_pax_fields(m) for m in term.received("A18")) if f[:1] == ["0"]]),
    held_loadid=lambda state: state.get("variables", {}).get("Trailer", "").replace("\x1f", ""),
    # Its open refuses a terminal without a serial number.
    no_serial={"serial": ""},
    no_serial_answer="Could not open device: (DEVICE_ERROR) Failed to open device: Missing serial number",
    # It has no list to choose from.
    lacks=frozenset({"mac", "upload", "clock", "list"}),
    ignores=frozenset({"config", "files"}),
    # The P2PE application gives no stripe in the clear.
    encrypted_reads=True, clear_reads=None, encrypted_profile={},
    # A card left in: the terminal's completion waits until a cancel comes.
    left_in=({}, {"faults": {"A42": {"hold": True}}}))

# What a printer or scanner has none of: the card terminal's slots.
_PERIPHERAL_LACKS = frozenset({"reader", "display", "pole", "buttons", "prompts", "entry", "list", "confirm",
                               "cardclass", "pin", "dukpt", "signature", "mac", "upload", "reboot", "clock",
                               "cardread"})
# A Star printer with a barcode reader behind it.
_MPOP_FIRMWARE = "POP10 (STR-001) Ver1.0"


def _printer_stage(star):
    """A printer's profile for a device scenario: paper, cover, jam and drawer
    as they are; silent answers nothing; a barcode only on a Star printer, as
    an mPOP with its reader."""
    def stage(device):
        if set(device) - {"paper", "cover", "jam", "drawer", "silent", "barcode"} or ("barcode" in device and not star):
            return None
        p = {k: v for k, v in device.items() if k != "barcode"}
        if "barcode" in device:
            p.update(firmware=_MPOP_FIRMWARE, reader={"connected": True, "barcodes": [device["barcode"]]})
        return p
    return stage


def _scanner_stage(device):
    """A scanner's profile: a barcode scanned once the host is there (behind
    a stray line end, as one left by a scanner that ends its lines CR LF),
    and again every half second, as a clerk scans again: what comes while
    the service still opens the scanner is dropped with the open.  silent
    scans nothing."""
    if set(device) - {"barcode", "silent"}:
        return None
    if device.get("silent"):
        return {"scans": []}
    return {"scans": [{"after_ms": 300, "text": "\n%s\r\n" % device["barcode"], "repeat_ms": 500}]} if "barcode" in device else {}


EPSON_ESC_KIND = Kind(
    name="epson_esc", devicetype="epson_esc", family="peripheral", sim="epson_esc", starts={"ip": "tcp", "ser": "pty"},
    serial="X5E0123456", model="TM-T20II", no_serial={"serial": ""}, lacks=_PERIPHERAL_LACKS,
    devices=frozenset({"printer", "drawer"}), stage=_printer_stage(False), seed=lambda state: {})
STAR_LINE_KIND = dataclasses.replace(EPSON_ESC_KIND, name="star_line", devicetype="star_line", sim="star_line",
                                     serial=None, model="TSP650II", devices=frozenset({"printer", "drawer", "scanner"}),
                                     stage=_printer_stage(True))
SEIKO_KIND = dataclasses.replace(EPSON_ESC_KIND, name="seiko", devicetype="seiko", sim="seiko", serial=None,
                                 model="RP-F10")
GENERIC_BARCODE_KIND = dataclasses.replace(EPSON_ESC_KIND, name="generic_barcode", devicetype="generic_barcode",
                                           sim="generic_barcode", serial=None, model=None, no_serial={},
                                           lacks=_PERIPHERAL_LACKS | {"print"}, devices=frozenset({"scanner"}),
                                           stage=_scanner_stage)
# Reached over a serial line only: its bench's "ip" mode takes a
# pseudo-terminal too.
INATECK_KIND = dataclasses.replace(GENERIC_BARCODE_KIND, name="inateck", devicetype="inateck", sim="inateck",
                                   starts={"ip": "pty"})

# The Equinox EPE terminal: HTTP requests to its "/cgi-bin/" pages; a
# message of its record is the page and its query, decoded
# ("file/put?path=pinpad/files/EMV_CONF.XML").
def _epe_message(raw):
    parts = raw.split(" ")
    if len(parts) < 2 or not parts[1].startswith("/cgi-bin/"):
        return raw
    return urllib.parse.unquote(parts[1][len("/cgi-bin/"):])


def _epe_shown(term):
    # The messages it was given to show, as the "Message" variable, in the
    # point of sale's capitals (the driver sends them quoted, in title case).
    texts = []
    for r in term.sim.records():
        if r["dir"] == "rx" and "variable/set" in r.get("data", ""):
            texts += [html.unescape(t).strip('"').upper()
                      for t in re.findall(r'<set id="Message">(.*?)</set>', r.get("body", ""))]
    return texts


def _epe_printed(term):
    # The texts of the print requests it was sent (its ePOS service).
    bodies = [r.get("body", "") for r in term.sim.records() if r["dir"] == "rx" and "epos/service.cgi" in r.get("data", "")]
    return [html.unescape(t).encode() for b in bodies for t in re.findall(r"<text>(.*?)</text>", b, re.S)]


def _epe_held_loadid(state):
    conf = bytes.fromhex(state.get("files", {}).get("pinpad/files/EMV_CONF.XML", "")).decode("utf-8", "replace")
    m = re.search(r"<loadid>(.*?)</loadid>", conf, re.I)
    return m.group(1) if m else ""


# The prompts the EPE terminal shows on its pages: each "page/show" of a
# page with the "Message" (and a menu's "MenuList") the variables gave it,
# in capitals as _epe_shown gives them.
def _epe_pages(term):
    pages, values = [], {}
    for r in term.sim.records():
        if r["dir"] != "rx":
            continue
        m = _epe_message(r.get("data", ""))
        if m.startswith("variable/set"):
            for name in ("Message", "MenuList"):
                got = re.findall(r'<set id="%s">(.*?)</set>' % name, r.get("body", ""))
                if got:
                    values[name] = html.unescape(got[-1]).replace('"', "").upper()
        elif m.startswith("page/show?path="):
            page = m.rsplit("/", 1)[-1].replace("stock_", "")
            text = values.get("Message", "") + (" " + values.get("MenuList", "") if page == "Menu.html" else "")
            pages.append((page, text))
    return pages


# The titles of the menus the driver asks on its own: the card class and the
# amounts to choose from.
_EPE_OWN_MENUS = ("SELECT PAYMENT TYPE", "TIP PERCENT", "CASHBACK AMOUNT")


def _epe_shows(page, titles=None, own=True):
    """The asks of page ("TwoButton.html", ...), of its menus those whose
    title is (own) or is not one of titles."""
    def asks(term):
        return [m for p, m in _epe_pages(term)
                if p == page and (titles is None or any(m.startswith(t) for t in titles) == own)]
    return asks


# An RBA form's answer as the EPE cardholder's: yes and no on the TwoButton
# page, a menu's first to fourth entry.
_EPE_FORM_BUTTONS = {"0Y": "Yes", "0N": "No", "0\x1b": "Cancel", "0a": "1", "0b": "2", "0c": "3", "0d": "4"}


def _epe_answers(buttons, prompts):
    """The EPE cardholder's answers, one per page event in the order the
    pages come: the Scenario's buttons (yes, no, cancel on the TwoButton
    page, the card class's menu entry: credit first, debit second; "": from
    then on nobody answers), then the point of sale's prompts as an RBA
    terminal's are given ("24" a form's button, "21" the digits typed after
    its status, "35" the n-th item of a list)."""
    answers = []
    for b in list(buttons) + list(prompts.get("24", ())):
        if b == "":
            break
        a = EPE_KIND.buttons.get(b, _EPE_FORM_BUTTONS.get(b))
        if a is None:
            raise ValueError("an EPE terminal has no button %r" % (b,))
        answers.append(a)
    answers += [typed[1:] for typed in prompts.get("21", ())]
    answers += [str(int(item[1:])) for item in prompts.get("35", ()) if item]
    unknown = set(prompts) - {"21", "24", "35"}
    if unknown:
        raise ValueError("an EPE terminal has no prompt answers %s" % sorted(unknown))
    return {"answers": answers} if answers else {}


EPE_KIND = Kind(
    name="epe", devicetype="equinox_epe", sim="epe", starts={"ip": "tcp"},
    shown=_epe_shown, approval=lambda term: any("APPROVED" in t for t in term.shown()),
    asks={"open": ("platform/sysinfo",), "reboot": ("platform/restart",), "clock": ("platform/date/set",),
          "card": ("payment/start",), "pin": ("payment/pin",), "complete": ("payment/complete",), "continue": (),
          "confirm": _epe_shows("TwoButton.html"), "signature": ("payment/signature",),
          "input": _epe_shows("VariableNumber.html"),
          "tip": _epe_shows("Menu.html", ("TIP PERCENT", "CASHBACK AMOUNT")),
          "list": _epe_shows("Menu.html", _EPE_OWN_MENUS, own=False)},
    message=_epe_message, serial="EPE00001", model="LUXE6000 (prod)",
    # Its declining chip declines before the sale goes online: none refuses at completion.
    decline_card=None,
    # A prompt's text is a page variable, shown in capitals (_epe_pages).
    prompt_line=lambda text: text.upper(),
    cards=_RBA_CARDS,
    # The cardholder's answer on the TwoButton page, and the card class's
    # menu entry (credit first, debit second); _epe_answers puts them in
    # the profile's answers.
    buttons={True: "Yes", False: "No", "cancel": "Cancel", "credit": "1", "debit": "2"},
    answers=lambda buttons, prompts: _epe_answers(buttons, prompts),
    # Strokes of [x, y] points on the signing area.
    signature=lambda: [[[10, 10], [100, 40], [60, 5]], [[150, 30], [140, 80]]],
    # What it keeps: its files (as hex) and its page variables.
    seed=lambda state: {"files_hex": state.get("files", {}), "variables": state.get("variables", {})},
    serial_profile=lambda serial: {"serial": serial},
    # A load ends by writing the EMV configuration with its load id.
    loads=lambda term: len([m for m in term.received()
                            if _epe_message(m).startswith("file/put?path=pinpad/files/EMV_CONF.XML")]),
    held_loadid=_epe_held_loadid, no_serial={"serial": ""},
    # Its card data are in the clear unless a card says otherwise.
    clear_reads={},
    # A card left in: the removal polls find it in for a minute and more.
    left_in=({"removal_polls": 1500}, {}),
    # It makes no MACs, and its kernel runs from the card to its decision
    # without a continue step.
    lacks=frozenset({"mac", "continue"}),
    ignores=frozenset({"config", "files"}), devices=frozenset({"printer"}), printed=_epe_printed,
    stored_size=lambda state, name: (len(bytes.fromhex(state["files"]["pinpad/files/" + name]))
                                     if "pinpad/files/" + name in state.get("files", {}) else None))

# The readers that had Bluetooth only through test links, reached through
# BlueZ instead: the simulated BlueZ on a private bus carries their GATT
# writes and notifications to termsim (bluez: how the device shows there).
CROS_BLE_KIND = dataclasses.replace(
    CROS_KIND, name="cros_ble", link=None,
    bluez={"word": "BLE:", "ble": {"service": "FFA0", "write": ["FFA3"], "notify": "FFA1", "mtu": 23}})
NEO_BLE_KIND = dataclasses.replace(
    NEO_KIND, name="neo_ble", link=None, profile={},
    bluez={"word": "BLE:", "ble": {"service": "0783B03E-8535-B5A0-7140-A304D2495CB7",
                                   "write": ["0783B03E-8535-B5A0-7140-A304D2495CBA"],
                                   "notify": "0783B03E-8535-B5A0-7140-A304D2495CB8", "mtu": 185}})

KINDS = {k.name: k for k in (FAKE_KIND, RBA_KIND, UPP_KIND, TCPX_KIND, NEO_KIND, CROS_KIND, SPECTRUM_PRO_KIND,
                              AUGUSTA_KIND, XPI_KIND, PAX_KIND, EPE_KIND, EPSON_ESC_KIND, STAR_LINE_KIND, SEIKO_KIND,
                              GENERIC_BARCODE_KIND, INATECK_KIND, CROS_BLE_KIND, NEO_BLE_KIND)}

KIND = os.environ.get("Q_TERMINAL", "fake") or "fake"
if KIND not in KINDS:
    raise SystemExit("Q_TERMINAL must be one of %s, not %r" % (", ".join(KINDS), KIND))
TERMINAL = KINDS[KIND]
FAKE = KIND == "fake"
if not FAKE:
    # A simulated terminal's first use loads and reboots it, and its
    # approval and decline texts stay 2 s: answers take longer than a
    # fake terminal's.
    Ordanel.reply_timeout = 90
DEVICETYPE = TERMINAL.devicetype
# Whether the terminal displays texts (shown(), approval_shown()).
HAS_DISPLAY = "display" not in TERMINAL.lacks
# What the suite needs built besides ordanel and payment_server.
HAVE_TERMINAL = TERMINAL.sim is None or os.path.exists(TERMSIM)


def skip_unless_fake(reason):
    """Skips a test on the termsim kinds: what it checks only the fake terminal shows."""
    return unittest.skipUnless(FAKE, "fake terminal only: " + reason)


# What a kind may lack (Kind.lacks), as a skip names it.
SLOTS = {
    "reader": "card reader",
    "display": "display",
    "pole": "pole display",
    "buttons": "buttons for the customer's answers",
    "prompts": "prompts for the point of sale's questions",
    "entry": "free-form entry for the point of sale's questions",
    "list": "list to choose from for the point of sale's questions",
    "confirm": "yes/no confirmation in the card flows",
    "cardclass": "card class prompt",
    "pin": "PIN pad",
    "dukpt": "DUKPT PIN keys",
    "signature": "signature capture",
    "mac": "MAC keys",
    "upload": "file upload",
    "print": "printer",
    "reboot": "reboot",
    "clock": "clock to set",
    "cardread": "card read without a payment",
    "sale": "card payments",
    "continue": "payment continue step (the kernel resumed with the amount)",
}
for _kind in KINDS.values():
    assert _kind.lacks <= SLOTS.keys(), (_kind.name, _kind.lacks - SLOTS.keys())


def lacking(entry, *slots):
    """Why a terminal of kind entry cannot play a test that needs slots
    (None: it has them all)."""
    unknown = [s for s in slots if s not in SLOTS]
    if unknown:
        raise ValueError("unknown slots %s (see SLOTS)" % unknown)
    missing = [SLOTS[s] for s in slots if s in entry.lacks]
    return "%s has no %s" % (entry.a_terminal, " and no ".join(missing)) if missing else None


def skip_lacking(entry, *slots):
    """Skips the running test when a terminal of kind entry lacks one of slots."""
    why = lacking(entry, *slots)
    if why:
        raise unittest.SkipTest(why)


def needs(*slots):
    """Skips a test on a kind that lacks one of slots (keys of SLOTS)."""
    why = lacking(TERMINAL, *slots)
    return unittest.skipIf(why is not None, why)


_links_file = None


# The point-of-sale devices a kind may have (Kind.devices), as a skip names them.
DEVICES = {"printer": "printer", "drawer": "cash drawer", "scanner": "barcode scanner"}


def needs_device(*devices):
    """Skips a test on a kind that has not one of devices (keys of DEVICES)."""
    unknown = [d for d in devices if d not in DEVICES]
    if unknown:
        raise ValueError("unknown devices %s (see DEVICES)" % unknown)
    missing = [DEVICES[d] for d in devices if d not in TERMINAL.devices]
    return unittest.skipIf(bool(missing), "%s has no %s" % (TERMINAL.a_terminal, " and no ".join(missing)))


def test_links():
    """The test links file of this process, made at first need (empty)."""
    global _links_file
    if _links_file is None:
        folder = tempfile.mkdtemp(prefix="ordanel_links_")
        atexit.register(shutil.rmtree, folder, True)
        _links_file = os.path.join(folder, "links.json")
        with open(_links_file, "w") as f:
            json.dump({}, f)
    return _links_file


class Road(unittest.TestCase):
    """A class's tests against one ordanel and its payment server (stand-in
    off), with the termsim terminals they start; all of it stops and its
    folder goes when the class ends.  A subclass names its folder's prefix
    and its terminals' kind, and may give the payment server a scenario and
    the service the test links file (links)."""

    prefix = "ordanel_road_"
    kind = "rba"
    scenario = None
    links = False
    # More sections of the service's settings (a device server, ...).
    sections = {}

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix=cls.prefix)
        cls.svc = cls.ps = None
        cls.terms = []
        try:
            cls.ps = PaymentServer(cls.dir, log=True, scenario=cls.scenario)
            with env_set({"ORDANEL_TEST_LINKS": test_links()} if cls.links else {}):
                cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir),
                                  sections=dict({"payment_server": {"host": "127.0.0.1", "port": cls.ps.port},
                                                 "standin": {"enabled": "no"}}, **cls.sections))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close(remove=False)
        if cls.ps is not None:
            cls.ps.stop()
        for t in cls.terms:
            t.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def terminal(cls, profile=None, mode="ip", **termsim):
        """A terminal of the class's kind, stopped when the class ends."""
        t = Termsim(cls.dir, mode, profile, kind=cls.kind, **termsim)
        cls.terms.append(t)
        return t

    def request(self, o_action, term, **extra):
        """o_action on term (its o_device, the kind's o_devicetype) as the
        clerk, answered once the terminal is given back."""
        from test_flows_quorvan import ask
        req = {"o_action": o_action, "o_device": term.device, "o_devicetype": KINDS[self.kind].devicetype,
               "username": "clerk", "password": "pw", "o_flags": "delayresponse"}
        req.update(extra)
        return ask(self.svc, req)

    def sale(self, term, amount="12.34", **extra):
        return self.request("txnrequest", term, action="sale", amount=amount, **extra)


def check_started(name, first, pty=False):
    """Raises when the terminal's termsim did not print the port or
    pseudo-terminal path it serves (it refused its profile, and first is its
    complaint): a device named after it would fail far from the cause."""
    if not (first.startswith("/") if pty else first.isdigit()):
        raise RuntimeError("the terminal %r did not start: %s" % (name, first))


def link_terminal(word, name, first, members=None, pty=False):
    """Adds a test link to a terminal whose termsim printed first: the port
    it listens on, or with pty its pseudo-terminal's path (with members:
    more members of its entry); answers its o_device, <word><name> (with a
    number after a name already linked: the service keeps a link it has
    found)."""
    # A link to nowhere would stop every service that reads the file.
    check_started(name, first, pty)
    path = test_links()
    with open(path) as f:
        links = json.load(f)
    key, n = word + name, 1
    while key in links:
        n += 1
        key = "%s%s-%d" % (word, name, n)
    links[key] = dict({"pty": first} if pty else {"tcp": "127.0.0.1:" + first}, **(members or {}))
    with open(path + ".new", "w") as f:
        json.dump(links, f)
    os.replace(path + ".new", path)
    return key


if TERMINAL.link:
    # Every service this suite starts finds its terminals through the links.
    os.environ["ORDANEL_TEST_LINKS"] = test_links()

_bluez = None
_bluez_count = 0


def bluez_sim():
    """The simulated BlueZ of this process, started at first need."""
    global _bluez
    if _bluez is None:
        from bluez import SimBluez
        folder = tempfile.mkdtemp(prefix="ordanel_bluez_")
        # A close waits for BlueZ to end the link; the suites' many closes
        # keep quick with a shorter wait than bluetoothd's 2 s.
        _bluez = SimBluez(folder, {"devices": [], "disconnect_delay": 0.2})
        atexit.register(shutil.rmtree, folder, True)
        atexit.register(_bluez.stop)
    return _bluez


def bluez_terminal(bluez, name, first):
    """Adds a device reaching a terminal whose termsim printed first (its
    port) to the simulated BlueZ; answers its o_device."""
    global _bluez_count
    check_started(name, first)
    _bluez_count += 1
    addr = "00:11:22:33:66:%02X" % _bluez_count
    device = {"address": addr, "name": name, "paired": True, "rssi": -50}
    if "ble" in bluez:
        device["ble"] = dict(bluez["ble"], target="127.0.0.1:" + first)
    else:
        device["serial"] = "127.0.0.1:" + first
    bluez_sim().add(device)
    return bluez["word"] + addr


if TERMINAL.bluez:
    # Every service this suite starts reaches BlueZ on the private bus.
    os.environ["ORDANEL_BLUEZ_BUS"] = bluez_sim().address
# Every payment server it starts answers as the kind's terminals need.
harness.SERVER_DEFAULTS.clear()
harness.SERVER_DEFAULTS.update(TERMINAL.server)


# A test in which no terminal takes part: it runs with the fake kind only.
without_terminal = unittest.skipUnless(FAKE, "no terminal takes part: it runs once, with the fake kind")


class Card:
    """A card the customer brings (kinds: chip, tap, swipe (a Visa credit
    card), keyed, debit, gift, ebt, loyalty, fallback (a chip that cannot be
    read, then swiped); or "cancel": presses cancel at the card prompt;
    "none": nobody comes).  pin: the card asks for an online PIN;
    decline: the chip declines at completion; fake/profile: more keys for
    the fake's step data or the termsim card."""

    def __init__(self, kind="chip", pin=False, decline=False, fake=None, profile=None):
        if kind not in CARD_KINDS:
            raise ValueError("unknown card kind %r" % kind)
        self.kind, self.pin, self.decline = kind, pin, decline
        self.fake, self.profile = dict(fake or {}), dict(profile or {})

    def fake_step(self):
        if self.kind == "cancel":
            return {"result": "CANCEL"}
        if self.kind == "none":
            # A card only after the card wait: the read ends in a time-out or a cancel.
            return {"data": {"card": "swipe"}, "delay_ms": 600000}
        if self.kind in ("keyed", "fallback"):
            raise ValueError("the fake terminal has no %s card" % self.kind)
        if self.kind == "loyalty":
            return {"data": dict({"trackdata": LOYALTY_TRACK}, **self.fake)}
        step = {"data": dict({"card": self.kind}, **self.fake)}
        return step

    def profile_card(self, entry):
        """The termsim profile card on a terminal of kind entry (a card it
        cannot stage skips the test)."""
        if self.kind not in entry.cards:
            raise unittest.SkipTest("%s has no %s card" % (entry.a_terminal, self.kind))
        card = dict(entry.cards[self.kind])
        for asked, members, what in ((self.pin, entry.pin_card, "PIN"), (self.decline, entry.decline_card, "decline")):
            if asked and members is None:
                raise unittest.SkipTest("%s has no %s card" % (entry.a_terminal, what))
            if asked:
                card.update(members)
        card.update(self.profile)
        return card


# The buttons a customer presses on the terminal's forms: yes, no, cancel
# at a yes/no prompt, or the class of the card where the terminal asks it.
_FAKE_CONFIRM = {True: {"data": {"confirmed": "yes"}}, False: {"data": {"confirmed": "no"}},
                 "cancel": {"result": "CANCEL"}}


class Scenario:
    """What the customer does on the terminal: the cards in turn, then the
    terminal's own card (a chip card that is approved).  signature: the
    customer signs; buttons: what the customer presses on the forms in
    turn: True, False or "cancel" at a yes/no prompt, "debit" or "credit"
    where an RBA or UPP terminal asks the card's class (the fake one is
    asked no class of its cards), or another text: the form's answer on an
    RBA or UPP terminal as it is ("0a": the first button); fresh: an RBA or UPP terminal as it comes
    from the box, not holding what the bench's last terminal was loaded
    with; reads: the fake's call that reads the cards
    (QD_dev_nonfinancial_swipe for a card request); fake: more script members (capabilities, call queues); profile:
    more termsim profile members (prompts, faults, model); device: what a
    printer's or scanner's devices do (Kind.stage; a kind that cannot
    stage it skips the test)."""

    def __init__(self, *cards, signature=False, buttons=(), reads="QD_dev_payment_start", fresh=False, fake=None,
                 profile=None, device=None):
        self.cards, self.signature, self.buttons = list(cards), signature, list(buttons)
        self.reads, self.fresh = reads, fresh
        self.fake, self.profile = dict(fake or {}), dict(profile or {})
        self.device = dict(device or {})

    def script(self, name):
        """The fake terminal's script."""
        s = {"serial": "SN-" + name}
        if self.cards:
            s[self.reads] = [c.fake_step() for c in self.cards]
            if any(c.decline for c in self.cards):
                # The card refuses at completion (its chip data then carry
                # its AAC and the response code it was given: here that the
                # terminal could not go online), the others approve.
                s["QD_dev_payment_complete"] = [{"result": "CARDDECLINE", "data": {"icc": "9F2701008A025A33"}}
                                                if c.decline else {} for c in self.cards]
        if self.signature:
            s["QD_dev_signature"] = [{"data": {"image": "iVBORw0KGgo="}}]
        confirms = [_FAKE_CONFIRM[b] for b in self.buttons if isinstance(b, bool) or b == "cancel"]
        if confirms:
            s["QD_dev_confirm"] = confirms
        s.update(self.fake)
        return s

    def termsim_profile(self, entry, seed=None):
        """The termsim profile of a terminal of kind entry (None: the
        terminal as it comes), on top of seed (a profile's configuration
        and files)."""
        p = {} if self.fresh or not seed else {k: dict(v) if isinstance(v, dict) else v for k, v in seed.items()}
        p.update(entry.profile)
        if self.cards:
            p["cards"] = [c.profile_card(entry) for c in self.cards]
        if self.signature:
            p["signature"] = entry.signature()
        if self.device:
            staged = entry.stage(self.device) if entry.stage else None
            if staged is None:
                raise unittest.SkipTest("%s cannot stage %s" % (entry.a_terminal, self.device))
            p.update(staged)
        if self.buttons:
            skip_lacking(entry, "buttons")
            if entry.answers:
                p.update(entry.answers(self.buttons, {}))
            else:
                # A button may take more than one key press (a list of them),
                # or none (an empty list).
                answers = []
                for b in self.buttons:
                    if b in entry.button_members:
                        continue
                    a = entry.buttons.get(b, b)
                    answers += a if isinstance(a, list) else [a]
                if len(entry.button_member) == 1:
                    p[entry.button_member[0]] = answers
                else:
                    member, key = entry.button_member
                    p.setdefault(member, {})[key] = answers
                for b in self.buttons:
                    if b in entry.button_members:
                        member, key = entry.button_members[b]
                        p.setdefault(member, {}).setdefault(key, []).append(entry.buttons.get(b, b))
        for k, v in self.profile.items():
            if k in entry.ignores:
                continue
            if k == "prompts" and entry.answers:
                p.update(entry.answers((), v))
                continue
            p[k] = dict(p.get(k, {}), **v) if k in ("config", "files") else v
        return p or None


class Terminal:
    """One terminal of a bench, named as the test named it."""

    def __init__(self, bench, name, scenario):
        self.bench, self.name, self.kind, self.entry = bench, name, bench.kind, bench.entry
        self.sim = None
        if self.entry.sim is None:
            self.script_path = os.path.join(bench.scripts, name + ".json")
            with open(self.script_path, "w") as f:
                json.dump(scenario.script(name), f)
            self.device, self.serial = "HID:" + name, scenario.script(name)["serial"]
        else:
            start = self.entry.starts.get(bench.mode)
            if start is None:
                raise ValueError("a %s terminal is not reached in mode %r" % (self.kind, bench.mode))
            self.sim = Termsim(bench.dir, "ser" if start == "pty" else "ip",
                               scenario.termsim_profile(self.entry, bench.seed), kind=self.entry.sim,
                               tls=bench.certificate() if start == "tls" else None)
            if start in ("tcp", "tls", "pty"):
                check_started(name, self.sim.first, start == "pty")
            self.serial = (scenario.profile or {}).get("serial", self.entry.serial)
            if self.entry.bluez:
                self.device = bluez_terminal(self.entry.bluez, name, self.sim.first)
            elif self.entry.link:
                self.device = link_terminal(self.entry.link, name, self.sim.first, self.entry.link_members)
            else:
                self.device = self.entry.device(start, self.sim.first, self.serial)
        self.devicetype = bench.devicetype

    def pairs(self):
        """The request keys that name this terminal."""
        return {"o_device": self.device, "o_devicetype": self.devicetype}

    @property
    def sid(self):
        """The terminal's row in the service's database."""
        return "%s:%s" % (self.serial, self.devicetype)

    def calls(self, op=None):
        """Fake only: the calls the terminal took (of op), in order."""
        assert self.entry.calls, "only the fake terminal records calls"
        path = os.path.join(self.bench.scripts, self.name + ".calls.jsonl")
        return calls_of(path, op)

    def received(self, prefix=""):
        """termsim kinds only: the messages the host sent (beginning with prefix)."""
        assert self.sim is not None, "only termsim records messages"
        got = self.sim.received()
        if self.entry.message:
            got = [self.entry.message(m) for m in got]
        return [m for m in got if m.startswith(prefix)]

    def shown(self):
        """The texts the terminal was asked to display, in order (a
        terminal without a display skips the test)."""
        skip_lacking(self.entry, "display")
        return self.entry.shown(self)

    def approval_shown(self):
        """Whether the terminal showed an approval (after which a real one
        clears its screen)."""
        skip_lacking(self.entry, "display")
        return self.entry.approval(self)

    def _asks(self, what):
        return self.entry.asks[what] if what in self.entry.asks else ASKS_DEFAULT[what]

    def asked(self, what):
        """How many times the terminal was asked what (a key of its kind's
        asks, or of ASKS_DEFAULT for a kind that does not name it)."""
        asks = self._asks(what)
        if self.entry.calls and not callable(asks):
            return sum(len(self.calls(op)) for op in asks)
        return len(self.asked_messages(what))

    def asked_messages(self, what):
        """termsim kinds only: the host's messages that asked what (as
        asked() names it)."""
        asks = self._asks(what)
        if callable(asks):
            return asks(self)
        return [m for m in self.received() if m.startswith(asks)]

    def card_reads(self):
        """How many times the terminal was asked for a card."""
        return self.asked("card")

    def pin_asks(self):
        """How many times the terminal asked the customer for a PIN."""
        return self.asked("pin")

    def confirm_asks(self):
        """How many times the terminal asked the customer yes or no."""
        return self.asked("confirm")

    def signature_asks(self):
        """How many times the terminal asked the customer to sign."""
        return self.asked("signature")

    def sent(self):
        """termsim kinds only: the messages the terminal sent the host."""
        assert self.sim is not None, "only termsim records messages"
        got = [r["data"] for r in self.sim.records() if r["dir"] == "tx" and "kind" not in r]
        return [self.entry.message(m) for m in got] if self.entry.message else got

    def tail(self, count=12):
        """What the terminal last did, for a failure message."""
        if self.entry.calls:
            return [c["op"] + ":" + c.get("result", "") for c in self.calls()][-count:]
        return [m[:100] for m in self.received()[-count:]]

    def close(self):
        if self.sim is not None and self.sim.proc.poll() is None:
            self.sim.stop()
            self.bench.keep(self.sim.state_path)


class Bench:
    """The terminals of one test class, all of the kind Q_TERMINAL names
    (kind= overrides it); mode picks how they are reached among the kind's
    starts ("ser": an rba terminal over a pseudo-terminal instead of TCP)."""

    def __init__(self, dir, kind=None, mode="ip"):
        self.dir, self.kind, self.mode = dir, kind or KIND, mode
        self.entry = KINDS[self.kind]
        self.devicetype = self.entry.devicetype
        self.scripts = os.path.join(dir, "terminals")
        os.makedirs(self.scripts, exist_ok=True)
        self._cert = None
        self._terminals = []
        self.seed = None

    def keep(self, state_path):
        """Takes what a stopped terminal held (its configuration and files,
        the load it was given) as what the next terminal holds: a terminal
        per test then costs no load and no reboot."""
        try:
            with open(state_path) as f:
                state = json.load(f)
        except (OSError, ValueError):
            return
        self.seed = self.entry.seed(state)

    def certificate(self):
        """The (certificate, key) files the terminals started over TLS serve it with."""
        if self._cert is None:
            self._cert = shared_keys()[:2]
        return self._cert

    def env(self):
        """The environment the service needs to reach this bench's terminals."""
        return {"ORDANEL_FAKE_TERMINALS": self.scripts} if self.entry.sim is None else {}

    def service(self, env=None, **ordanel):
        """An ordanel (Ordanel's keywords) started with env() and env set."""
        env = dict(self.env(), **(env or {}))
        with env_set(env):
            return Ordanel(**ordanel)

    def terminal(self, name, scenario=None):
        """A terminal playing scenario (None: the terminal's own card)."""
        t = Terminal(self, name, scenario or Scenario())
        self._terminals.append(t)
        return t

    def close(self):
        for t in self._terminals:
            t.close()
        self._terminals = []
