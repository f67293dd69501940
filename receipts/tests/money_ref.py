"""Reference money texts computed with Python's decimal module.

Reads lines "money|<sep>|<symbol>|<after>|<amount>" or
"sum|<sep>|<symbol>|<after>|<amount>|<amount>..." on standard input and
prints one expected text per line.
"""
import sys
from decimal import Decimal, ROUND_HALF_UP

CENT = Decimal("0.01")


def money(d, sep, sym, after):
    neg = d < 0
    whole, frac = f"{abs(d):.2f}".split(".")
    number = whole + sep + frac
    body = number + sym if after else sym + number
    return "-" + body if neg else body


for line in sys.stdin.read().splitlines():
    kind, sep, sym, after, *amounts = line.split("|")
    after = after == "1"
    values = [Decimal(a.strip()).quantize(CENT, rounding=ROUND_HALF_UP) for a in amounts]
    if kind == "sum" and not values:
        print("0.00")
    else:
        print(money(sum(values, Decimal(0)), sep, sym, after))
