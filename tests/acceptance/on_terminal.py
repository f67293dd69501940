"""Runs the acceptance program on one terminal kind of the flows' per-kind
table (tests/e2e/terminals.py), the kind Q_TERMINAL names:

    Q_TERMINAL=<kind> on_terminal.py <command...>

starts the kind's terminal as the flows' suites do (a termsim process, a
test link, or the fake terminal's script), with the customer the plan
needs, then runs the command (tests/support/xsession and the acceptance
program) with the terminal named in ORDANEL_ACCEPTANCE_KIND,
ORDANEL_ACCEPTANCE_CONNECTIVITY, ORDANEL_ACCEPTANCE_PATH and
ORDANEL_ACCEPTANCE_DEVICETYPE, and the payment server's scenario with
what the kind's entry asks of it in ORDANEL_ACCEPTANCE_SCENARIO.  Its exit
code is the command's.

A kind that cannot take the plan's requests says why, as the suites'
skips do, and the run counts as skipped (exit code 77)."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
import terminals  # noqa: E402

SKIPPED = 77

# The clerk whose user and password the tester signs in with, and the
# payment server's log administrator whose log it keeps beside each test.
SCENARIO = {"credentials": {"users": [{"username": "clerk", "password": "pw"},
                                      {"username": "qadmin", "password": "qpw"}]}}

# The tester's connectivity entry for each o_device word.
CONNECTIVITY = {"IP:": "IP", "TLS:": "TLS", "SER:": "Serial", "HID:": "HID", "BT:": "Bluetooth", "BLE:": "BLE",
                "BLESRV:": "BLESRV", "IPCLIENT:": "IP Client"}


def customer(entry):
    """One card for each test of acceptance.csv that reads one (a chip for
    the sales and the preauth, a stripe for the return), and Yes when asked
    to confirm the split sale's amount (a terminal without buttons is not
    asked)."""
    card = terminals.Card
    buttons = [] if "buttons" in entry.lacks else [True]
    return terminals.Scenario(card("chip"), card("chip"), card("chip"), card("swipe"), card("chip"),
                              buttons=buttons)


def refusal(entry):
    """Why a kind cannot take the plan's requests (None: it can)."""
    if entry.family != "card":
        return "%s is a %s device: it takes no payment requests" % (entry.a_terminal, entry.family)
    if entry.cannot_run_plan:
        return entry.cannot_run_plan
    return None


def main():
    command = sys.argv[1:]
    entry = terminals.TERMINAL
    why = refusal(entry)
    if why:
        print("skipped: " + why)
        return SKIPPED
    with tempfile.TemporaryDirectory(prefix="acceptance-%s-" % entry.name) as folder:
        bench = terminals.Bench(folder)
        try:
            try:
                term = bench.terminal("acceptance", customer(entry))
            except unittest.SkipTest as e:
                print("skipped: %s" % e)
                return SKIPPED
            word = next(w for w in sorted(CONNECTIVITY, key=len, reverse=True) if term.device.startswith(w))
            env = dict(os.environ, **bench.env())
            env.update({
                "ORDANEL_ACCEPTANCE_KIND": entry.name,
                "ORDANEL_ACCEPTANCE_CONNECTIVITY": CONNECTIVITY[word],
                "ORDANEL_ACCEPTANCE_PATH": term.device[len(word):],
                "ORDANEL_ACCEPTANCE_DEVICETYPE": term.devicetype,
                "ORDANEL_ACCEPTANCE_SCENARIO": json.dumps(harness.with_server_defaults(SCENARIO)),
            })
            return subprocess.run(command, env=env, check=False).returncode
        finally:
            bench.close()


if __name__ == "__main__":
    sys.exit(main())
