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
                  (SER:<path>) on a bench made with mode="ser".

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
has); without_terminal marks one in which no terminal takes part, run once
with the fake kind."""

import dataclasses
import json
import os
import unittest
from typing import Callable, Optional

from harness import DEVICE_FORMS, TERMSIM, Ordanel, Termsim, calls_of, env_set, shared_keys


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
    asked ("card", "pin", "confirm", "signature"), as the fake's call names
    or the prefixes of the host's messages that ask it.  cards: each card
    kind as a termsim profile card; buttons: each button of a scenario as
    its form's answer, and button_member: where in the profile the answers
    go; signature(): the profile's "signature".  serial and model: what it
    reports; seed(state): what a stopped terminal's --state leaves for the
    next one of the bench (Bench.keep)."""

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
    signature: Callable = None
    serial: Optional[str] = None
    model: Optional[str] = None
    seed: Callable = None
    # The profile members that give a termsim terminal its serial number,
    # and how many EMV parameter loads it took (None: the RBA files).
    serial_profile: Callable = lambda serial: {"serial": serial, "config": {"4.10": serial}}
    loads: Optional[Callable] = None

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
          "confirm": ("QD_dev_confirm",), "signature": ("QD_dev_signature",)},
    model="M400")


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


# The cards of the fake terminal (devices/drivers/fake) as termsim cards with
# the same number, so a test reads the same card data on every kind.
_RBA_CARDS = {
    "chip": {"kind": "chip"},
    "tap": {"kind": "tap"},
    "swipe": {"kind": "swipe", "pan": "4111111111111111", "exp": "2712"},
    "keyed": {"kind": "keyed", "pan": "4111111111111111", "exp": "2712"},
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
    asks={"card": ("23.",), "pin": ("31.",), "confirm": ("24.VQAMTV.K3Z",), "signature": ("20.",)},
    cards=_RBA_CARDS,
    # A form's answer: status "0", then the button.
    buttons={True: "0Y", False: "0N", "cancel": "0\x1b", "debit": "0a", "credit": "0b"},
    button_member=("prompts", "24"), signature=signature_vectors, serial=Termsim.serial, model="iSC250",
    seed=_rba_seed)

# The UPP dialect: the same messages, its own device type and model, over TLS.
UPP_KIND = dataclasses.replace(RBA_KIND, name="upp", devicetype="ingenico_upp", sim="upp", starts={"ip": "tls"},
                               model="L5000")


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
    # The last chunk of an EMV parameter load is flagged 0.
    return len([c for c in tcpx_vega_commands(term) if c[0] == 0 and c[2][:1] == b"\0"])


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
    return len([m for m in term.received("58.A0") if _tcpx_card_prompt(m)])


def _tcpx_confirm_asks(term):
    return len([m for m in term.received("58.A0") if not _tcpx_card_prompt(m)])


TCPX_KIND = Kind(
    name="tcpx", devicetype="ingenico_tcpx", sim="tcpx", starts={"ip": "tcp", "ser": "pty"},
    shown=_tcpx_shown, approval=_tcpx_approval,
    # It has no signature pad: no message asks for one.
    asks={"card": _tcpx_card_asks, "pin": ("69.",), "confirm": _tcpx_confirm_asks, "signature": ()},
    cards=_RBA_CARDS,
    # The customer's answers as whole replies: "58" for a yes/no screen
    # (its red key says no), "6C" for the card-class menu (item, then its
    # tag).
    buttons={True: "58.0F", False: "58.0D", "cancel": "58.0D", "debit": "6C.0020002", "credit": "6C.0010001"},
    button_member=("prompts", "buttons"), serial="12345678", model="iPP320", seed=lambda state: {},
    serial_profile=lambda serial: {"serial": serial}, loads=_tcpx_loads)

KINDS = {k.name: k for k in (FAKE_KIND, RBA_KIND, UPP_KIND, TCPX_KIND)}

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
# What the suite needs built besides ordanel and payment_server.
HAVE_TERMINAL = TERMINAL.sim is None or os.path.exists(TERMSIM)


def skip_unless_fake(reason):
    """Skips a test on the termsim kinds: what it checks only the fake terminal shows."""
    return unittest.skipUnless(FAKE, "fake terminal only: " + reason)


# A test in which no terminal takes part: it runs with the fake kind only.
without_terminal = unittest.skipUnless(FAKE, "no terminal takes part: it runs once, with the fake kind")


class Card:
    """A card the customer brings (kinds: chip, tap, swipe (a Visa credit
    card), keyed, debit, gift, ebt, loyalty, fallback (a chip that cannot be
    read, then swiped); or "cancel": presses cancel at the card prompt;
    "none": nobody comes).  pin: the card asks for an online PIN;
    decline: the chip declines; fake/profile: more keys for the fake's step
    data or the termsim card."""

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
        """The termsim profile card on a terminal of kind entry."""
        card = dict(entry.cards[self.kind])
        if self.pin:
            card["cvm"] = "pin"
        if self.decline:
            card["outcome"] = "D"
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
    more termsim profile members (prompts, faults, model)."""

    def __init__(self, *cards, signature=False, buttons=(), reads="QD_dev_payment_start", fresh=False, fake=None,
                 profile=None):
        self.cards, self.signature, self.buttons = list(cards), signature, list(buttons)
        self.reads, self.fresh = reads, fresh
        self.fake, self.profile = dict(fake or {}), dict(profile or {})

    def script(self, name):
        """The fake terminal's script."""
        s = {"serial": "SN-" + name}
        if self.cards:
            s[self.reads] = [c.fake_step() for c in self.cards]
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
        p = {} if self.fresh or not seed else {k: dict(v) for k, v in seed.items()}
        if self.cards:
            p["cards"] = [c.profile_card(entry) for c in self.cards]
        if self.signature:
            p["signature"] = entry.signature()
        if self.buttons:
            member, key = entry.button_member
            p.setdefault(member, {})[key] = [entry.buttons.get(b, b) for b in self.buttons]
        for k, v in self.profile.items():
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
            self.serial = (scenario.profile or {}).get("serial", self.entry.serial)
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
        return self.sim.received(prefix)

    def shown(self):
        """The texts the terminal was asked to display, in order."""
        return self.entry.shown(self)

    def approval_shown(self):
        """Whether the terminal showed an approval (after which a real one
        clears its screen)."""
        return self.entry.approval(self)

    def _asks(self, what):
        asks = self.entry.asks[what]
        if callable(asks):
            return asks(self)
        if self.entry.calls:
            return sum(len(self.calls(op)) for op in asks)
        return len([m for m in self.received() if m.startswith(asks)])

    def card_reads(self):
        """How many times the terminal was asked for a card."""
        return self._asks("card")

    def pin_asks(self):
        """How many times the terminal asked the customer for a PIN."""
        return self._asks("pin")

    def confirm_asks(self):
        """How many times the terminal asked the customer yes or no."""
        return self._asks("confirm")

    def signature_asks(self):
        """How many times the terminal asked the customer to sign."""
        return self._asks("signature")

    def sent(self):
        """termsim kinds only: the messages the terminal sent the host."""
        assert self.sim is not None, "only termsim records messages"
        return [r["data"] for r in self.sim.records() if r["dir"] == "tx" and "kind" not in r]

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
