#!/usr/bin/env python3
"""Writes the seed inputs of the request-layer fuzzers (corpus/<target>/*.bin): byte 0 picks the
message kind among the fuzzer's kinds, byte 1 is 0 (protobuf form), the rest is a body written with
the fake TWS server's own protobuf writer."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "fakes", "tws_server"))

from wire import Writer  # noqa: E402

LEG = Writer().varint(1, 11).varint(2, 1).string(3, "BUY").string(4, "SMART").varint(5, 1)
CONTRACT = (Writer().varint(1, 265598).string(2, "AAPL").string(3, "STK").string(6, "C").double(7, 100)
            .string(8, "SMART").string(9, "NASDAQ").string(10, "USD").string(13, "ISIN").message(20, LEG))
CONDITION = Writer().varint(1, 1).boolean(2, True).boolean(3, False).varint(4, 8).double(10, 101.5).varint(11, 2)
ORDER = (Writer().varint(1, 3).varint(2, 17).varint(3, 900001).string(5, "SELL").string(6, "12.5").string(8, "LMT")
         .double(9, 10.5).string(11, "GTC").string(12, "DU1").boolean(19, True).string(28, "ref").string(29, "A")
         .message(62, Writer().string(1, "k").string(2, "v")).boolean(66, False).string(68, "O").varint(72, -1)
         .message(100, CONDITION).message(105, Writer().string(3, "tier")).string(115, "2").varint(120, 1))
STATE = (Writer().string(1, "Submitted").double(2, 1.7976931348623157e308).string(25, "7")
         .message(27, Writer().string(1, "DU1").string(2, "10")).string(29, "20240102 09:30:00"))
EXECUTION = (Writer().varint(1, 17).string(2, "0001.01").string(4, "DU1").string(6, "BOT").string(7, "40")
             .double(8, 10.25).varint(10, 3).string(12, "40").double(13, 10.25).string(14, "ref"))
DETAILS = (Writer().string(1, "NMS").string(2, "0.01").string(3, "LMT, MKT").string(4, "").string(13, "a;b")
           .message(17, Writer().string(1, "ISIN").string(2, "US0378331005")).string(42, "Y").string(43, "007")
           .message(58, Writer().string(1, "1").string(2, "reason")))

SEEDS = {
    "account_updates": [(0, Writer().string(1, "NetLiquidation").string(2, "1000").string(3, "USD")),
                        (1, Writer().message(1, CONTRACT).string(2, "10").double(3, 1.5).string(8, "DU1")),
                        (2, Writer().string(1, "09:30"))],
    "positions_multi": [(0, Writer().varint(1, 9000).string(2, "DU1").message(3, CONTRACT).string(4, "-12.5")
                         .double(5, 151.5))],
    "account_updates_multi": [(0, Writer().varint(1, 9000).string(2, "DU1").string(4, "$LEDGER-CashBalance")
                               .string(5, "5").string(6, "BASE"))],
    "market_data": [(0, Writer().varint(1, 9000).varint(2, 1).double(3, 101.5).string(4, "300").varint(5, 5)),
                    (4, Writer().varint(1, 9000).varint(2, 13).varint(3, 1).double(4, 0.25).double(11, 150)),
                    (7, Writer().varint(1, 9000).string(2, "0.01").string(3, "9c0001").varint(4, 3))],
    "order_updates": [(0, Writer().varint(1, 17).string(2, "Filled").string(3, "100").string(4, "0").double(5, 10.5)),
                      (1, Writer().varint(1, 17).message(2, CONTRACT).message(3, ORDER).message(4, STATE)),
                      (2, Writer().varint(1, -1).message(2, CONTRACT).message(3, EXECUTION)),
                      (3, Writer().string(1, "0001.01").double(2, 1.0).string(3, "USD")),
                      (4, Writer().message(1, CONTRACT).message(2, ORDER).message(3, STATE))],
    "contract_details": [(0, Writer().varint(1, 9000).message(2, CONTRACT).message(3, DETAILS))],
    "session_answers": [(0, Writer().string(1, "DU1,,DU2")), (1, Writer().varint(1, 1704205800)),
                        (2, Writer().varint(1, 17))],
}

for target, seeds in SEEDS.items():
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for number, (kind, body) in enumerate(seeds):
        with open(os.path.join(folder, "seed%d.bin" % number), "wb") as handle:
            handle.write(bytes([kind, 0]) + bytes(body))
