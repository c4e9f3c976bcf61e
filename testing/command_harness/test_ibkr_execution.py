#!/usr/bin/env python3
"""`ibkr_execute_plan` through the command harness against the fake TWS server: signed requests run
to their end, with every progress record and the result compared as JSON.

The harness of a test build trusts the test signing key (--trusted-keys). The scenarios whose fill
deadline must pass run in a second harness that halves the follow-up waits of a child
(--wait-divisor 2: the 5 s fill timeout passes in 2.5 s, a silent cancel in 7.5 s); every other
scenario keeps the full 5 s for the fake's answers, and the cancels whose wait is measured against
its whole 15 s window run there too. The pause between children is the request's own and is
measured in real seconds."""

import json
import os
import shutil
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import execution_scenarios as E  # noqa: E402
from harness_client import FakeTws, Harness, environment, error_text  # noqa: E402

HARNESS = sys.argv[1]
FAKE = sys.argv[2]
ONLY = sys.argv[3:]  # optional scenario names, to run a few while working on them
PLACE_ORDER = 203
CANCEL_ORDER = 204
EXECUTIONS = 207
COMPLETED_ORDERS = 299
failures = []


def check(name, condition, detail=""):
    if not condition:
        failures.append(name)
        print("FAILED: %s %s" % (name, detail))


def show(value):
    return json.dumps(value, indent=1, sort_keys=True)


def execute(harness, fake, args, timeout=240):
    """Runs the command; (progress records, result or None, error text or None)."""
    messages, answer = harness.call("ibkr_execute_plan", {"request": args, "onProgress": "__CHANNEL__:3"},
                                    timeout=timeout)
    records = []
    for message in messages:
        if message.get("channel") == 3:
            records.append(message["message"])
    parsed = json.loads(answer)
    return records, parsed.get("result"), parsed.get("error")


def placed(fake):
    return [e for e in fake.events() if e.get("event") == "place_order"]


def compare(name, records, result, want_records, want_result):
    got_records = E.masked(records)
    check(name + ": progress records", got_records == want_records,
          "\n got: %s\nwant: %s" % (show(got_records), show(want_records)))
    got_result = E.masked(result)
    check(name + ": result", got_result == want_result, "\n got: %s\nwant: %s" % (show(got_result), show(want_result)))


# ---- happy paths ----

def buys_only(harness):
    with FakeTws(FAKE, E.script(E.broker())) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("buys only: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("buys only", records, result, E.filled_progress(c),
                E.result("filled", "Paper rebalance completed",
                         buys=[E.result_child(c, "Filled", 100, 100.5)]))
        orders = placed(fake)
        check("buys only: one order", len(orders) == 1, str(orders))
        if orders:
            order = orders[0]["order"]
            check("buys only: the order as sent",
                  order == {"action": "BUY", "quantity": 100.0, "order_type": "LMT", "lmt_price": 100.5, "tif": "DAY",
                            "account": E.ACCOUNT, "outside_rth": False, "order_ref": E.order_ref(c["childId"])},
                  str(order))


def sells_only(harness):
    with FakeTws(FAKE, E.script(E.broker(positions={"SPY": 200}))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 0.5}))
        check("sells only: no error", error is None, str(error))
        c = E.child("sell", "SPY", 1, 1, E.FIRST_ORDER_ID, 150, 99.5)
        compare("sells only", records, result, E.filled_progress(c),
                E.result("filled", "Paper rebalance completed", sells=[E.result_child(c, "Filled", 150, 99.5)]))


def sells_with_a_margin_debit(harness):
    # Cash of 0 or below (a margin debit) is the account's state, not a reason to refuse: a plan of
    # sells alone goes ahead, also when the sales leave a debit.
    for cash in ("-5", "0", "-20000"):
        with FakeTws(FAKE, E.script(E.broker(positions={"SPY": 200}, cash=cash))) as fake:
            records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 0.5}))
            check("sells with cash %s: no error" % cash, error is None, str(error))
            c = E.child("sell", "SPY", 1, 1, E.FIRST_ORDER_ID, 150, 99.5)
            compare("sells with cash %s" % cash, records, result, E.filled_progress(c),
                    E.result("filled", "Paper rebalance completed", sells=[E.result_child(c, "Filled", 150, 99.5)]))


def sell_then_buy(harness):
    with FakeTws(FAKE, E.script(E.broker(positions={"SPY": 200}))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 0.5, "QQQ": 0.5}))
        check("sell then buy: no error", error is None, str(error))
        sell = E.child("sell", "SPY", 1, 1, E.FIRST_ORDER_ID, 150, 99.5)
        buy = E.child("buy", "QQQ", 1, 2, E.FIRST_ORDER_ID + 1, 50, 100.5)
        compare("sell then buy", records, result, E.filled_progress(sell) + E.filled_progress(buy),
                E.result("filled", "Paper rebalance completed", sells=[E.result_child(sell, "Filled", 150, 99.5)],
                         buys=[E.result_child(buy, "Filled", 50, 100.5)]))
        orders = placed(fake)
        check("sell then buy: the sell goes first", [o["order"]["action"] for o in orders] == ["SELL", "BUY"],
              str(orders))
        if len(orders) == 2:
            check("sell then buy: the pause between the children", orders[1]["t"] - orders[0]["t"] >= 1.0,
                  "%.3f" % (orders[1]["t"] - orders[0]["t"]))


# ---- the rest of the execution ----

TIMEOUT_MESSAGE = "SPY child did not reach a terminal state before the fill timeout"
UNRESOLVED = "; broker order remains unresolved and no later child was submitted: "
SILENT_CANCEL = {"on": [{"kind": 4, "reply": []}]}  # CancelOrder reaches the fake and is never answered


def split_with_pauses(harness):
    with FakeTws(FAKE, E.script(E.broker())) as fake:
        args = E.request(fake.port, {"SPY": 1.0}, allocation=25.0, maxSingleOrderNotional=10100)
        records, result, error = execute(harness, fake, args)
        check("split: no error", error is None, str(error))
        children = [E.child("buy", "SPY", i + 1, i + 1, E.FIRST_ORDER_ID + i, q, 100.5)
                    for i, q in enumerate((100, 100, 50))]
        compare("split", records, result, sum((E.filled_progress(c) for c in children), []),
                E.result("filled", "Paper rebalance completed",
                         buys=[E.result_child(c, "Filled", c["quantity"], 100.5) for c in children]))
        orders = placed(fake)
        check("split: consecutive order ids", [o["order_id"] for o in orders] == [100, 101, 102], str(orders))
        gaps = [b["t"] - a["t"] for a, b in zip(orders, orders[1:])]
        check("split: the pause before the second and the third child", len(gaps) == 2 and min(gaps) >= 1.0,
              str(gaps))


def partial_sell_stops_buys(harness):
    plans = [[{"status": "Submitted"}, {"fill": 60}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(positions={"SPY": 200}, plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 0.5, "QQQ": 0.5}))
        check("partial sell: no error", error is None, str(error))
        c = E.child("sell", "SPY", 1, 1, E.FIRST_ORDER_ID, 150, 99.5)
        want = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"), E.progress(c, "Submitted", 60, 99.5),
                E.progress(c, "Submitted", 60, 99.5), E.progress(c, "PendingCancel", 60, 99.5, TIMEOUT_MESSAGE),
                E.progress(c, "Cancelled", 60, 99.5, TIMEOUT_MESSAGE)]
        compare("partial sell", records, result, want,
                E.result("failed", "A sell child did not fill completely; no buy orders were submitted",
                         sells=[E.result_child(c, "Cancelled", 60, 99.5, TIMEOUT_MESSAGE)]))
        check("partial sell: no buy order", [o["order"]["action"] for o in placed(fake)] == ["SELL"], str(placed(fake)))


FOUND_FILLED = "SPY child was found filled after the fill timeout"


def deadline_lookup_finds_the_fill(harness):
    # The broker fills the order without telling the order's stream; the cancel comes too late
    # (error 10148) and the lookup among the executions finds every share: the child says so.
    plans = [[{"status": "Submitted"}, {"fill": "rest", "quiet": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("lookup finds the fill: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        want = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"),
                E.progress(c, "PendingCancel", message=TIMEOUT_MESSAGE),
                E.progress(c, "Filled", 100, 100.5, FOUND_FILLED)]
        compare("lookup finds the fill", records, result, want,
                E.result("filled", "Paper rebalance completed",
                         buys=[E.result_child(c, "Filled", 100, 100.5, FOUND_FILLED)]))
        check("lookup finds the fill: one cancel", len(fake.frames(CANCEL_ORDER)) == 1, str(fake.frames(CANCEL_ORDER)))


def cancelled_at_the_deadline():
    """The records and the result of a buy of 100 SPY that nothing filled, cancelled after its deadline."""
    c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
    records = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"),
               E.progress(c, "PendingCancel", message=TIMEOUT_MESSAGE),
               E.progress(c, "Cancelled", message=TIMEOUT_MESSAGE)]
    return records, E.result("failed", "A buy child did not fill completely; remaining buy orders were stopped",
                             buys=[E.result_child(c, "Cancelled", 0, 0, TIMEOUT_MESSAGE)])


def deadline_reconnect_cancels(harness):
    plans = [[{"status": "Submitted"}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans), [dict(SILENT_CANCEL), {}])) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("reconnect cancels: no error", error is None, str(error))
        compare("reconnect cancels", records, result, *cancelled_at_the_deadline())
        starts = fake.frames(271)
        check("reconnect cancels: a second connection", len(starts) == 2, str(starts))
        check("reconnect cancels: with the same client id", len({e["hex"][-8:] for e in starts}) == 1, str(starts))
        check("reconnect cancels: cancelled on both", len(fake.frames(CANCEL_ORDER)) == 2, "")


def deadline_unresolved(harness):
    plans = [[{"status": "Submitted"}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans), [dict(SILENT_CANCEL), dict(SILENT_CANCEL)])) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("unresolved: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        final = TIMEOUT_MESSAGE + UNRESOLVED + "IBKR did not report a terminal order state"
        want = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"),
                E.progress(c, "PendingCancel", message=TIMEOUT_MESSAGE), E.progress(c, "PendingCancel", message=final)]
        compare("unresolved", records, result, want,
                E.result("failed", "A buy child did not fill completely; remaining buy orders were stopped",
                         buys=[E.result_child(c, "PendingCancel", 0, 0, final)]))


def deadline_reconnect_fails(harness):
    plans = [[{"status": "Submitted"}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans), [dict(SILENT_CANCEL), {"accept": False}])) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("reconnect fails: no error", error is None, str(error))
        messages = [r.get("message") for r in records]
        last = messages[-1] if messages else ""
        check("reconnect fails: the detail names the reconnect",
              last.startswith(TIMEOUT_MESSAGE + UNRESOLVED + "same-client reconnect for order reconciliation failed: "),
              str(last))
        check("reconnect fails: no second cancel", len(fake.frames(CANCEL_ORDER)) == 1, "")
        check("reconnect fails: the result", result and result["buyOrders"][0]["status"] == "PendingCancel", str(result))


def stream_error_starts_the_resolution(harness):
    plans = [[{"status": "Submitted"}, {"reject": "margin", "code": 201, "status": "Inactive"}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("stream error: no error", error is None, str(error))
        messages = [r.get("message") for r in records]
        check("stream error: the order stream failed",
              len(messages) >= 3 and (messages[2] or "").startswith("SPY order stream failed: "),
              show(records) + show(result))
        check("stream error: the lookup finds it inactive", result and result["buyOrders"][0]["status"] == "Inactive",
              str(result))


def order_messages_do_not_end_the_follow_up(harness):
    # An order message for an order accepted outside regular hours (399) and a note on its time in
    # force (10349) are no rejections: the order fills and nothing is cancelled.
    plans = [[{"status": "Submitted"},
              {"error": 399, "msg": "Order Message:\nBUY 100 SPY ARCA\nWarning: your order will not be placed at "
                                    "the exchange until 2026-03-10 09:30:00 US/Eastern"},
              {"error": 10349, "msg": "Order TIF was set to DAY based on order preset."}, {"fill": "rest"}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("order messages: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("order messages", records, result, E.filled_progress(c),
                E.result("filled", "Paper rebalance completed", buys=[E.result_child(c, "Filled", 100, 100.5)]))
        check("order messages: no CancelOrder", fake.frames(CANCEL_ORDER) == [], str(fake.frames(CANCEL_ORDER)))


READ_ONLY = "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode."


def refusal_ends_the_follow_up(harness):
    # An error addressed to the order that is no order message (321: the API is read-only) ends the
    # child's follow-up at once with the broker's words; the order then rests until our cancel, and
    # no second child of the split buy is placed.
    plans = [[{"status": "Submitted"}, {"error": 321, "msg": READ_ONLY}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, split_buy(fake.port))
        check("refusal: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        # The follow-up's own text, not the fill deadline's: it ended on the refusal.
        words = "SPY order stream failed: [321] " + READ_ONLY
        want = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"),
                E.progress(c, "PendingCancel", message=words), E.progress(c, "Cancelled", message=words)]
        compare("refusal", records, result, want,
                E.result("failed", "A buy child did not fill completely; remaining buy orders were stopped",
                         buys=[E.result_child(c, "Cancelled", 0, 0, words)]))
        check("refusal: one CancelOrder", [f["order_id"] for f in fake.events() if f.get("event") == "cancel_order"]
              == [E.FIRST_ORDER_ID], str(fake.frames(CANCEL_ORDER)))
        check("refusal: no further child", len(placed(fake)) == 1, str(placed(fake)))


def broker_cancel_notice_before_the_status(harness):
    # The order is cancelled at the broker (202 first, then the status): the child ends Cancelled
    # without a cancel of ours.
    plans = [[{"status": "Submitted"}, {"error": 202, "msg": "Order Canceled - reason:"}, {"status": "Cancelled"}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("broker cancel: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("broker cancel", records, result,
                [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"), E.progress(c, "Cancelled")],
                E.result("failed", "A buy child did not fill completely; remaining buy orders were stopped",
                         buys=[E.result_child(c, "Cancelled", 0, 0)]))
        check("broker cancel: no CancelOrder", fake.frames(CANCEL_ORDER) == [], str(fake.frames(CANCEL_ORDER)))


CANCEL_WINDOW = 15.0  # how long a cancel waits for its statuses in a harness that keeps the full waits
START_API = 271

# How the broker answers the cancel of a child that nothing filled by its deadline, and the requests
# that the fake then receives, in order, from StartApi on: (name, the cancel's answer, requests).
CANCEL_ANSWERS = [
    # The cancel is confirmed with 202 before its statuses. A cancel's answer may carry the figure from
    # before it: the lookup confirms what the order filled, as for every cancel that does not fill
    # the order.
    ("cancel notice first", {"reply": "notice_first"}, [START_API, CANCEL_ORDER, EXECUTIONS, COMPLETED_ORDERS]),
    # The broker cancels the order in its book and says so with a 202 alone, never with a status:
    # the notice ends the cancel's wait, and the lookup finds the order cancelled. The harness keeps
    # the whole 15 s window, which the wait used to sit out before any lookup: the lookup must come
    # before half of it could have passed (it comes about a second after the cancel).
    ("cancel notice alone", {"reply": "notice_only"}, [START_API, CANCEL_ORDER, EXECUTIONS, COMPLETED_ORDERS]),
    # A 202 for the next order id comes as soon as the cancel arrives, this order's own answer 3 s
    # later. That notice is only logged: the cancel waits on for its own order's statuses (then looked
    # up as every cancel's end is), without a second cancel over a new connection.
    ("another order's cancel notice", {"reply": "accept", "stray_notice": True, "delay": 3},
     [START_API, CANCEL_ORDER, EXECUTIONS, COMPLETED_ORDERS]),
]


def cancel_answers(harness):
    for name, answer, requests in CANCEL_ANSWERS:
        config = E.broker(plans=[[{"status": "Submitted"}, {"wait_cancel": True}]])
        config["cancel_plans"] = [answer]
        with FakeTws(FAKE, E.script(config)) as fake:
            records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
            check(name + ": no error", error is None, str(error))
            compare(name, records, result, *cancelled_at_the_deadline())
            frames = [e for e in fake.events() if e.get("event") == "frame"
                      and e.get("id") in (START_API, CANCEL_ORDER, EXECUTIONS, COMPLETED_ORDERS)]
            check(name + ": the requests", [f["id"] for f in frames] == requests, str(frames))
            if answer.get("stray_notice") and len(frames) == len(requests):
                waited = frames[requests.index(EXECUTIONS)]["t"] - frames[requests.index(CANCEL_ORDER)]["t"]
                check(name + ": the lookup after the order's own answer", waited >= answer["delay"],
                      "%.1f s after the cancel" % waited)
            elif EXECUTIONS in requests and len(frames) == len(requests):
                waited = frames[requests.index(EXECUTIONS)]["t"] - frames[requests.index(CANCEL_ORDER)]["t"]
                check(name + ": the lookup long before the cancel's window ends", waited < CANCEL_WINDOW / 2,
                      "%.1f s after the cancel" % waited)
            if answer.get("stray_notice"):
                stray = [e["order_id"] for e in fake.events() if e.get("event") == "stray_notice"]
                check(name + ": sent for the next order id", stray == [E.FIRST_ORDER_ID + 1], str(stray))


def book_of(fake):
    """The fake broker's last booked (status, filled) of each order id."""
    book = {}
    for e in fake.events():
        if e.get("event") == "order_state":
            book[e["order_id"]] = (e["status"], e["filled"])
    return book


# How the broker ends a buy of 100 that rests until its deadline, and what it then holds:
# (name, the order's plan after Submitted, the cancel's answer, the broker's changes, the child's
# status, filled quantity and message as recorded).
CANCEL_ENDS = [
    # As the cancel arrives the broker has executed 40 shares: it books the order Cancelled and
    # sends its 202 at once, and the execution and the order's status only D seconds later. Within
    # the second the cancel reads on after its 202 the status brings the 40 shares; after it, the
    # lookup finds them in the completed order, whose filled quantity counts for a cancelled order
    # too, whether or not the execution is listed by then.
] + [("fill reported %g s after the cancel notice" % delay, [],
      {"reply": "notice_only", "fill_at_cancel": 40, "report_after": delay}, {}, "Cancelled", 40, TIMEOUT_MESSAGE)
     for delay in (0.5, 1.2, 3, 8)] + [
    # The cancel is answered with statuses that carry the figure from before it (PendingCancel and
    # Cancelled with 0 filled), with or without the 202 first, while the 40 shares executed as it
    # arrived are reported D seconds later: the lookup reads the completed order.
] + [("cancel answered %s with the old figure, the fill reported %g s later" % (reply, delay), [],
      {"reply": reply, "fill_at_cancel": 40, "report_after": delay, "old_figure": True}, {}, "Cancelled", 40,
      TIMEOUT_MESSAGE)
     for reply, delay in (("accept", 0.2), ("accept", 3), ("accept", 8), ("notice_first", 1.2))] + [
    # 20 shares executed before the deadline, 40 more at the cancel, whose answer says 20.
    ("20 filled, 40 more at the cancel answered with the old figure", [{"fill": 20}],
     {"reply": "accept", "fill_at_cancel": 40, "report_after": 0.5, "old_figure": True}, {}, "Cancelled", 60,
     TIMEOUT_MESSAGE),
    # The completed-order listing lags 30 s behind the book as well: nothing the broker says within
    # the lookups tells what the order filled, and the child is left to the reconciliation.
    ("cancel answered with the old figure, the completed orders listed 30 s late", [],
     {"reply": "accept", "fill_at_cancel": 40, "report_after": 0.2, "old_figure": True},
     {"completed_listing_lag": 30}, "PendingCancel", 40,
     TIMEOUT_MESSAGE + UNRESOLVED + "IBKR did not list the cancelled order among its completed orders"),
    # An execution of 40, then its corrected report (the same execution id with the next suffix)
    # that brings the order to 30: the correction replaces the report it corrects.
    ("an execution of 40 corrected to 30", [{"fill": 40}, {"correct": 30}], {"reply": "accept"}, {},
     "Cancelled", 30, TIMEOUT_MESSAGE),
]


def cancel_ends(harness):
    for name, steps, answer, changes, status, filled, message in CANCEL_ENDS:
        config = E.broker(plans=[[{"status": "Submitted"}] + steps + [{"wait_cancel": True}]])
        config["cancel_plans"] = [answer]
        config.update(changes)
        with FakeTws(FAKE, E.script(config)) as fake:
            records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
            check(name + ": no error", error is None, str(error))
            children = (result or {}).get("buyOrders", [])
            got = [(c["status"], c["filledQuantity"], c["message"]) for c in children]
            book = book_of(fake).get(E.FIRST_ORDER_ID)
            check(name + ": recorded as the broker holds it", got == [(status, float(filled), message)],
                  "%s; the broker holds %s" % (got, book))
            check(name + ": the broker's book", book == ("Cancelled", filled), str(book_of(fake)))
            check(name + ": the run stops on the partial child",
                  result and result["message"] == "A buy child did not fill completely; remaining buy orders "
                                                  "were stopped", str(result and result["message"]))
            check(name + ": the last record shows it",
                  records and (records[-1]["status"], records[-1]["filledQuantity"]) == (status, float(filled)),
                  show(records[-1:]))


def average_price_above_zero(harness):
    plans = [[{"fill": 40, "price": 100.0}, {"fill": "rest", "price": 100.0, "reported_average": 0}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        check("average price: no error", error is None, str(error))
        averages = [r["averageFillPrice"] for r in records]
        check("average price: a reported 0 is no price", averages == [0.0, 100.0, 100.0, 100.0, 100.0], str(averages))


def unreadable_filled_quantities(harness):
    # The broker fills the 100 shares and reports the cumulative quantity of the execution and the
    # filled quantity of the Filled status as a text that does not read as a number, or as more than
    # the order's size. Neither is taken. The shares of the execution count whatever those figures
    # say: when they read, the child is filled from them; when they do not read either, the child's
    # figure stays what could be read (nothing), and the lookup reads what the broker filled among
    # the executions, without a cancel.
    c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
    for text in ("inf", "nan", "1e999", "1e308", "250"):
        for shares_read in (True, False):
            name = "filled quantity %s, %s" % (text, "the shares read" if shares_read else "the shares too")
            fill = {"fill": "rest", "reported_filled": text}
            if not shares_read:
                fill["reported_shares"] = text
            with FakeTws(FAKE, E.script(E.broker(plans=[[{"status": "Submitted"}, fill]]))) as fake:
                records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
                check(name + ": no error", error is None, str(error))
                if shares_read:
                    want = E.filled_progress(c)
                else:
                    want = [E.progress(c, "PendingSubmit"), E.progress(c, "Submitted"),
                            E.progress(c, "Submitted", 0, 100.5), E.progress(c, "Filled", 0, 100.5),
                            E.progress(c, "Filled", 100, 100.5)]
                compare(name, records, result, want,
                        E.result("filled", "Paper rebalance completed", buys=[E.result_child(c, "Filled", 100, 100.5)]))
                check(name + ": looked up only without the shares",
                      len(fake.frames(EXECUTIONS)) == (0 if shares_read else 1), str(fake.frames(EXECUTIONS)))
                check(name + ": no CancelOrder", fake.frames(CANCEL_ORDER) == [], str(fake.frames(CANCEL_ORDER)))


# A Filled status (and the execution before it) whose figure reads but falls short of the order's
# size while the broker filled the whole order: (figure, shares of the child, the request's allocation).
FILLED_SHORT = [("40", 100, 10.0), ("347.9999", 348, 34.85), ("99.9999995", 100, 10.0)]


def filled_with_a_short_figure(harness):
    # A figure short of the order's size by more than the tolerance is looked up as an unreadable
    # one is: the executions show the whole order. One within the tolerance fills the order, for the
    # child's follow-up and for the run alike.
    for text, size, allocation in FILLED_SHORT:
        name = "Filled with %s of %d" % (text, size)
        fill = {"fill": "rest", "reported_filled": text, "reported_shares": text}
        with FakeTws(FAKE, E.script(E.broker(plans=[[{"status": "Submitted"}, fill]]))) as fake:
            args = E.request(fake.port, {"SPY": 1.0}, allocation=allocation, maxSingleOrderNotional=35000)
            records, result, error = execute(harness, fake, args)
            check(name + ": no error", error is None, str(error))
            within = size - float(text) <= 1e-6
            c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, size, 100.5)
            shown = float(text) if within else float(size)
            compare(name, records[-1:], result, [E.progress(c, "Filled", shown, 100.5)],
                    E.result("filled", "Paper rebalance completed", buys=[E.result_child(c, "Filled", shown, 100.5)]))
            check(name + ": looked up unless within the tolerance",
                  len(fake.frames(EXECUTIONS)) == (0 if within else 1), str(fake.frames(EXECUTIONS)))
            check(name + ": no CancelOrder", fake.frames(CANCEL_ORDER) == [], str(fake.frames(CANCEL_ORDER)))


def fingerprint_change(harness):
    with FakeTws(FAKE, E.script(E.broker())) as fake:
        args = E.request(fake.port, {"SPY": 1.0}, localAccountHash=E.account_hash("DU7654321"))
        records, result, error = execute(harness, fake, args)
        check("fingerprint change", error == "IBKR account changed after the execution plan was created", str(error))
        check("fingerprint change: nothing placed", placed(fake) == [] and records == [], "")


def sell_cash_shortfall(harness):
    plans = [[{"status": "Submitted"}, {"fill": "rest", "price": 1.0}]]
    with FakeTws(FAKE, E.script(E.broker(positions={"SPY": 200}, cash="1000", plans=plans))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 0.5, "QQQ": 0.5}))
        check("cash after the sells: no error", error is None, str(error))
        c = E.child("sell", "SPY", 1, 1, E.FIRST_ORDER_ID, 150, 99.5)
        compare("cash after the sells", records, result, E.filled_progress(c, 1.0),
                E.result("failed", "Sell fills completed, but refreshed broker cash is insufficient for the buy phase",
                         sells=[E.result_child(c, "Filled", 150, 1.0)]))


def buy_child_cash_shortfall(harness):
    plans = [[{"status": "Submitted"}, {"fill": "rest", "price": 120.0}]]
    with FakeTws(FAKE, E.script(E.broker(cash="25200", plans=plans))) as fake:
        args = E.request(fake.port, {"SPY": 1.0}, allocation=25.0, maxSingleOrderNotional=10100)
        records, result, error = execute(harness, fake, args)
        check("cash of the next buy child: no error", error is None, str(error))
        first = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        second = E.child("buy", "SPY", 2, 2, E.FIRST_ORDER_ID + 1, 100, 100.5)
        compare("cash of the next buy child", records, result,
                E.filled_progress(first, 120.0) + E.filled_progress(second),
                E.result("failed", "Refreshed broker cash is insufficient for the next buy child",
                         buys=[E.result_child(first, "Filled", 100, 120.0), E.result_child(second, "Filled", 100, 100.5)]))


def final_mismatch(harness):
    with FakeTws(FAKE, E.script(E.broker(follow=False))) as fake:
        records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("final mismatch", records, result, E.filled_progress(c),
                E.result("failed", "Broker positions do not match the frozen execution targets",
                         buys=[E.result_child(c, "Filled", 100, 100.5)]))


# ---- positions that do not follow the fills ----

NOT_REFLECTED = "IBKR position for SPY did not reflect the filled order; remaining orders were stopped"
BEYOND_FILLS = "IBKR position for SPY changed beyond this run's fills; remaining orders were stopped"


def placed_shares(fake):
    """Shares the fake saw placed, by (symbol, action)."""
    totals = {}
    for order in placed(fake):
        key = (order["contract"]["symbol"], order["order"]["action"])
        totals[key] = totals.get(key, 0.0) + order["order"]["quantity"]
    return totals


def split_buy(port):
    """A buy of 250 SPY at 100.5 in children of at most 100 shares."""
    return E.request(port, {"SPY": 1.0}, allocation=25.0, maxSingleOrderNotional=10100)


def positions_never_show_the_fills(harness):
    # Each child used to be sized from the latest positions read alone: with a broker whose positions
    # never showed the fills, the run bought 100 shares after 100 shares without end. This broker
    # refuses every order after the third, so that such a run ends.
    config = E.broker(follow=False, plans=[[{"status": "Submitted"}, {"fill": "rest"}]] * 3)
    config["default_plan"] = [{"reject": "no more orders in this test", "code": 201, "status": "Inactive"}]
    with FakeTws(FAKE, E.script(config)) as fake:
        records, result, error = execute(harness, fake, split_buy(fake.port))
        check("positions never show the fills: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("positions never show the fills", records, result, E.filled_progress(c),
                E.result("failed", NOT_REFLECTED, buys=[E.result_child(c, "Filled", 100, 100.5)]))
        check("positions never show the fills: one order of 100", placed_shares(fake) == {("SPY", "BUY"): 100.0},
              str(placed_shares(fake)))


def positions_show_the_fills_late(harness):
    # Each fill reaches the positions 1.5 s after it: every next child and the final check wait for it.
    config = E.broker()
    config["positions_delay"] = 1.5
    with FakeTws(FAKE, E.script(config)) as fake:
        records, result, error = execute(harness, fake, split_buy(fake.port))
        check("late positions: no error", error is None, str(error))
        children = [E.child("buy", "SPY", i + 1, i + 1, E.FIRST_ORDER_ID + i, q, 100.5)
                    for i, q in enumerate((100, 100, 50))]
        compare("late positions", records, result, sum((E.filled_progress(c) for c in children), []),
                E.result("filled", "Paper rebalance completed",
                         buys=[E.result_child(c, "Filled", c["quantity"], 100.5) for c in children]))
        check("late positions: 250 shares placed", placed_shares(fake) == {("SPY", "BUY"): 250.0},
              str(placed_shares(fake)))


def positions_beyond_the_fills(harness):
    # Another client buys 30 SPY right after the first child filled: the run stops before its next child.
    plans = [[{"status": "Submitted"}, {"fill": "rest"}, {"external": 30}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
        records, result, error = execute(harness, fake, split_buy(fake.port))
        check("positions beyond the fills: no error", error is None, str(error))
        c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
        compare("positions beyond the fills", records, result, E.filled_progress(c),
                E.result("failed", BEYOND_FILLS, buys=[E.result_child(c, "Filled", 100, 100.5)]))


POSITIONS = 274


def reread_before(fake, placement):
    """Whether the positions were read again after the fake's stale answer and before the
    `placement`-th order was placed (or, with fewer orders, before the run's end)."""
    events = fake.events()
    stale = [e["t"] for e in events if e.get("event") == "stale_answer"]
    orders = [e["t"] for e in events if e.get("event") == "place_order"]
    until = orders[placement - 1] if len(orders) >= placement else float("inf")
    return len(stale) == 1 and any(e.get("event") == "frame" and e.get("id") == POSITIONS
                                   and stale[0] < e["t"] < until for e in events)


def one_stale_positions_read(harness):
    # A buy of 250 SPY in children of 100, 100 and 50. After the first child's 100 shares were shown,
    # one positions read after the second child answers 0 (or 40) instead of 200, and nobody else
    # trades: the read after it shows the 200, and the run goes on to its third child.
    for stale in (0, 40):
        name = "one stale positions read of %d" % stale
        plans = [[{"status": "Submitted"}, {"fill": "rest"}],
                 [{"status": "Submitted"}, {"fill": "rest"}, {"stale_read": stale}]]
        with FakeTws(FAKE, E.script(E.broker(plans=plans))) as fake:
            records, result, error = execute(harness, fake, split_buy(fake.port))
            check(name + ": no error", error is None, str(error))
            children = [E.child("buy", "SPY", i + 1, i + 1, E.FIRST_ORDER_ID + i, q, 100.5)
                        for i, q in enumerate((100, 100, 50))]
            want = E.result("filled", "Paper rebalance completed",
                            buys=[E.result_child(c, "Filled", c["quantity"], 100.5) for c in children])
            check(name, E.masked(result) == want, "\n got: %s\nwant: %s" % (show(E.masked(result)), show(want)))
            check(name + ": the stale answer was given",
                  [e["shares"] for e in fake.events() if e.get("event") == "stale_answer"] == [float(stale)],
                  str([e for e in fake.events() if e.get("event") in ("stale_read", "stale_answer")]))
            check(name + ": 250 shares placed", placed_shares(fake) == {("SPY", "BUY"): 250.0},
                  str(placed_shares(fake)))
            # The stale read was read again before the third child: its 50 shares, which the plan
            # bounds, come from a read that showed the fills, not from the stale one.
            check(name + ": read again before the third child", reread_before(fake, 3),
                  str([(e.get("event"), e.get("id"), e.get("t")) for e in fake.events()
                       if e.get("event") in ("stale_answer", "place_order") or e.get("id") == POSITIONS]))


# Positions reads that fall behind the broker's book or answer late, while nobody else trades:
# (name, shares held, the request's allocation, the orders' plans, the scripted positions reads, the
# side and the children's sizes). Every run fills its plan.
FILL = [{"status": "Submitted"}, {"fill": "rest"}]
BEHIND_OR_LATE = [
    # The first child's snapshot sets the base that every later read is judged against: read 1 is
    # the run's first snapshot, read 2 the one after the (empty) sell phase, read 3 the first buy
    # child's. Its stale 0 is read again.
    ("a stale read of 0 at the first buy child", 50, 25.0, [FILL, FILL],
     [{"read": 3, "symbol": "SPY", "shares": 0, "contract": E.SPY}], "buy", (100, 100)),
    # The sell side: read 2 is the first sell child's snapshot.
    ("a stale read of 0 at the first sell child", 300, 10.0, [FILL, FILL],
     [{"read": 2, "symbol": "SPY", "shares": 0, "contract": E.SPY}], "sell", (101, 99)),
    # The read after the first child answers 11 s late (within its own 15 s), after the 10 s wait
    # for the positions, and stale: one more read before the run is judged.
    ("a stale read answered after the wait", 0, 25.0, [FILL + [{"stale_read": 0, "late": 11}], FILL, FILL], [],
     "buy", (100, 100, 50)),
    # The same at the final check, after the last child.
    ("a stale final read answered after the wait", 0, 25.0, [FILL, FILL, FILL + [{"stale_read": 0, "late": 11}]],
     [], "buy", (100, 100, 50)),
]


def positions_behind_or_late(harness):
    for name, held, allocation, plans, reads, side, sizes in BEHIND_OR_LATE:
        config = E.broker(positions={"SPY": held} if held else None, plans=plans)
        config["stale_positions"] = reads
        with FakeTws(FAKE, E.script(config)) as fake:
            args = E.request(fake.port, {"SPY": 1.0}, allocation=allocation, maxSingleOrderNotional=10100)
            records, result, error = execute(harness, fake, args)
            check(name + ": no error", error is None, str(error))
            price = 100.5 if side == "buy" else 99.5
            children = [E.child(side, "SPY", i + 1, i + 1, E.FIRST_ORDER_ID + i, q, price) for i, q in enumerate(sizes)]
            done = [E.result_child(c, "Filled", c["quantity"], price) for c in children]
            want = E.result("filled", "Paper rebalance completed", **{side + "s": done})
            check(name, E.masked(result) == want, "\n got: %s\nwant: %s" % (show(E.masked(result)), show(want)))
            answers = [e for e in fake.events() if e.get("event") == "stale_answer"]
            check(name + ": the stale answer was given", len(answers) == 1 and answers[0]["shares"] == 0, str(answers))
            later = [e for e in fake.events() if e.get("event") == "place_order" and e["t"] > answers[0]["t"]]
            check(name + ": read again before the next order", answers and reread_before(fake, len(sizes) - len(later) + 1),
                  str(answers))


def positions_moved_against_the_fills(harness):
    # The first child of a split buy fills 100 shares; then the positions show less than that. The
    # run's fills move the position one way only and reach it one execution at a time, so a
    # position below the one before the child, or between it and the fills at an amount that none of
    # the child's fills went through, is another client's trade; one that shows a part of the fills
    # once the wait is over is a late position. (name, plan of the first child, the stop)
    cases = [
        ("another client sells 30 after the fill", [{"status": "Submitted"}, {"fill": "rest"}, {"external": -30}],
         BEYOND_FILLS),
        ("another client sells 130 after the fill", [{"status": "Submitted"}, {"fill": "rest"}, {"external": -130}],
         BEYOND_FILLS),
        ("the second fill reaches the positions after the wait",
         [{"status": "Submitted"}, {"fill": 40}, {"fill": "rest", "positions_delay": 120}], NOT_REFLECTED),
        # The first fill's figures do not read ("inf"): its execution's shares still count among the
        # amounts the position may show.
        ("a first fill whose figure does not read, the second reaching the positions after the wait",
         [{"status": "Submitted"}, {"fill": 40, "reported_filled": "inf"}, {"fill": "rest", "positions_delay": 120}],
         NOT_REFLECTED),
        # Neither its figures nor its shares read: the run knows an execution of an unknown size,
        # which may explain any amount on the way.
        ("a first fill whose figures and shares do not read, the second reaching the positions after the wait",
         [{"status": "Submitted"}, {"fill": 40, "reported_filled": "inf", "reported_shares": "inf"},
          {"fill": "rest", "positions_delay": 120}], NOT_REFLECTED),
        # One execution whose figures and shares do not read, and the order found filled: that
        # execution carried every share, so a position between is another client's trade.
        ("one fill whose figures and shares do not read, another client selling 30 after it",
         [{"status": "Submitted"}, {"fill": "rest", "reported_filled": "inf", "reported_shares": "inf"},
          {"external": -30}], BEYOND_FILLS),
        # An order message ends the stream before the fill: the order's Filled status may reach the
        # run without its execution, which the broker's listing then gives; the way is known, and a
        # position between is another client's trade.
        ("an order message before the fill, another client selling 30 after it",
         [{"status": "Submitted"}, {"error": 404, "msg": "Order message 404"}, {"fill": "rest"}, {"external": -30}],
         BEYOND_FILLS, {"reply": "accept"}, "SPY order stream failed: [404] Order message 404"),
        # An order message ends the stream, and the cancel meets 40 shares executed at it, reported
        # 8 s later; the child ends Filled on the fills of 1 and 59 around them, the 59 reaching the
        # positions after the wait. The position at 41 is one that the 40 the run was not told of
        # yet brought there, not another client's trade.
        ("shares executed at the cancel reported after the child ended, the last fill reaching the positions "
         "after the wait",
         [{"status": "Submitted"}, {"error": 404, "msg": "Order message 404"}, {"fill": 1}, {"sleep": 0.3},
          {"fill": "rest", "positions_delay": 120}], NOT_REFLECTED,
         {"reply": "silent", "fill_at_cancel": 40, "report_after": 8}, "SPY order stream failed: [404] Order message 404"),
    ]
    for name, plan, stop, *cancel in cases:
        config = E.broker(plans=[plan])
        if cancel:
            config["cancel_plans"] = [cancel[0]]
        with FakeTws(FAKE, E.script(config)) as fake:
            records, result, error = execute(harness, fake, split_buy(fake.port))
            check(name + ": no error", error is None, str(error))
            c = E.child("buy", "SPY", 1, 1, E.FIRST_ORDER_ID, 100, 100.5)
            want = E.result("failed", stop, buys=[E.result_child(c, "Filled", 100, 100.5, *cancel[1:])])
            check(name, E.masked(result) == want, "\n got: %s\nwant: %s" % (show(E.masked(result)), show(want)))
            check(name + ": one order of 100", placed_shares(fake) == {("SPY", "BUY"): 100.0}, str(placed_shares(fake)))


# Requests refused before any order: (name, broker, request changes, error text).
REFUSALS = [
    ("option on a planned symbol", dict(positions={"SPY": 0}, extra_positions=[
        {"account": E.ACCOUNT, "contract": E.SPY_CALL, "position": "2", "avg_cost": 3.5}]), {},
     "SPY has a non-stock position and requires manual reconciliation"),
    ("net liquidation 0", dict(net_liquidation="0"), {}, "Broker net liquidation is not a number above 0"),
    ("buys with a margin debit", dict(cash="-5"), {}, "Buy phase exceeds cash plus bounded sell proceeds"),
    ("buys beyond the cash", dict(cash="5000"), {}, "Buy phase exceeds cash plus bounded sell proceeds"),
    ("negative target", {}, {"targets": [{"symbol": "SPY", "targetQuantity": -1}]}, "SPY has an invalid share target"),
    ("authorization for another account", {},
     {"signedAuthorizations": [E.signed(E.authorization(account="DU7654321"))]},
     "Execution authorization was issued for another account"),
    ("authorization expired", {},
     {"signedAuthorizations": [E.signed(E.authorization(expires_at="2026-03-10T14:59:59.000Z"))]},
     "Execution authorization has expired"),
    ("authorization for other strategies", {},
     {"signedAuthorizations": [E.signed(E.authorization(strategies=["other"]))]},
     "Execution authorization does not cover the executed strategies"),
    ("signal outside the execution", {},
     {"executionStrategyIds": ["other"], "signedAuthorizations": [E.signed(E.authorization(strategies=["other"]))]},
     "Execution signal strategy is not part of this execution"),
    ("tampered signal", {}, {"signedStrategies": [dict(E.signed(E.signal({"SPY": 1.0})), allocationPercent=10.0,
                                                      executionSession="regular",
                                                      signature=E.signed(E.signal({"SPY": 0.9}))["signature"])]},
     "Execution signal signature is invalid"),
]


def refusals(harness):
    for name, broker_changes, changes, text in REFUSALS:
        with FakeTws(FAKE, E.script(E.broker(**broker_changes))) as fake:
            args = E.request(fake.port, {"SPY": 1.0})
            args.update(changes)
            records, result, error = execute(harness, fake, args)
            check(name, error == text, "got %r" % (error if error is not None else result))
            check(name + ": nothing placed", placed(fake) == [] and fake.frames(PLACE_ORDER) == [] and records == [], "")


# ---- reconciliation ----

def reconcile(harness, port, orders, **changes):
    args = {"host": "127.0.0.1", "port": port, "clientId": 9, "account": E.ACCOUNT,
            "localAccountHash": E.account_hash(E.ACCOUNT), "orders": orders}
    args.update(changes)
    messages, answer = harness.call("ibkr_reconcile_orders", {"request": args})
    parsed = json.loads(answer)
    return parsed.get("result"), parsed.get("error")


def evidence(child_id, order_id, status, filled, average, completed, words):
    return {"childId": child_id, "orderId": order_id, "status": status, "filledQuantity": float(filled),
            "averageFillPrice": float(average), "completedAt": completed, "evidence": words}


def reconciliation_table(harness):
    ids = {name: "%s:buy:SPY:%s" % (E.INTENT, name)
           for name in ("all", "part", "cancelled", "nowhere", "other", "blank", "late", "oversized", "corrected")}
    ref = {name: E.order_ref(child_id) for name, child_id in ids.items()}

    def order(order_id, name, status, account=E.ACCOUNT, **more):
        return dict({"order_id": order_id, "contract": E.SPY, "action": "BUY", "quantity": 10, "order_type": "LMT",
                     "lmt_price": 100.5, "status": status, "account": account, "order_ref": ref[name],
                     "client_id": 7}, **more)

    def execution(order_id, name, shares, cum, average, exec_id):
        return {"order_id": order_id, "contract": E.SPY, "side": "BOT", "shares": shares, "price": average,
                "cum_qty": cum, "avg_price": average, "account": E.ACCOUNT, "client_id": 7, "order_ref": ref[name],
                "exec_id": exec_id, "time": "20260310-14:59:00 UTC"}

    config = E.broker()
    config["orders"] = [order(41, "all", "Filled", filled=10, avg_price=100.25,
                              completed_time="20260310-14:59:30 UTC"),
                        order(42, "part", "Submitted", filled=4),
                        order(43, "cancelled", "Cancelled", completed_time="20260310-15:01:02 UTC"),
                        order(45, "other", "Submitted", account="U7654321"),
                        order(46, "blank", "PreSubmitted", account=""),
                        # Cancelled after 4 shares whose execution the broker has not reported yet.
                        order(47, "late", "Cancelled", filled=4, completed_time="20260310-15:02:00 UTC")]
    # An execution whose cumulative quantity is more than the child asked for: no figure of it.
    config["executions"] = [execution(41, "all", 6, 6, 100.2, "e1"), execution(41, "all", 4, 10, 100.25, "e2"),
                            execution(42, "part", 4, 4, 100.1, "e3"), execution(48, "oversized", 25, 25, 100.3, "e4"),
                            # An execution of 4, and its corrected report (the next suffix) that makes it 3.
                            execution(49, "corrected", 4, 4, 100.4, "e5.01"),
                            execution(49, "corrected", 3, 3, 100.4, "e5.02")]
    with FakeTws(FAKE, E.script(config)) as fake:
        targets = [{"childId": ids[n], "orderId": oid, "requestedQuantity": 10}
                   for n, oid in (("all", None), ("part", 42), ("cancelled", 5), ("nowhere", 44), ("other", 45),
                                  ("blank", None), ("late", 47), ("oversized", 48), ("corrected", 49))]
        result, error = reconcile(harness, fake.port, targets)
        check("reconciliation table: no error", error is None, str(error))
        got = result
        want = [evidence(ids["all"], 41, "Filled", 10, 100.25, "2026-03-10T14:59:30Z", "execution+completed_order"),
                evidence(ids["part"], 42, "Submitted", 4, 100.1, None, "execution+open_order"),
                evidence(ids["cancelled"], 43, "Cancelled", 0, 0, "2026-03-10T15:01:02Z", "completed_order"),
                evidence(ids["nowhere"], 44, "Unknown", 0, 0, None, "none"),
                evidence(ids["other"], 45, "Unknown", 0, 0, None, "none"),
                evidence(ids["blank"], 46, "PreSubmitted", 0, 0, None, "open_order"),
                evidence(ids["late"], 47, "Cancelled", 4, 0, "2026-03-10T15:02:00Z", "completed_order"),
                evidence(ids["oversized"], 48, "Unknown", 0, 100.3, None, "execution"),
                evidence(ids["corrected"], 49, "PartiallyFilled", 3, 100.4, None, "execution")]
        check("reconciliation table", got == want, "\n got: %s\nwant: %s" % (show(got), show(want)))
        check("reconciliation table: nothing placed or cancelled",
              fake.frames(PLACE_ORDER) == [] and fake.frames(CANCEL_ORDER) == [], "")


def reconciliation_after_an_unresolved_run(harness):
    plans = [[{"status": "Submitted"}, {"wait_cancel": True}]]
    with FakeTws(FAKE, E.script(E.broker(plans=plans), [dict(SILENT_CANCEL), dict(SILENT_CANCEL), {}])) as fake:
        _, result, _ = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
        child_id = "%s:buy:SPY:1" % E.INTENT
        check("after a run: unresolved", result and result["buyOrders"][0]["status"] == "PendingCancel", str(result))
        found, error = reconcile(harness, fake.port, [{"childId": child_id, "orderId": None, "requestedQuantity": 100}])
        check("after a run: the open order is found over a new connection",
              found == [evidence(child_id, E.FIRST_ORDER_ID, "Submitted", 0, 0, None, "open_order")],
              str(found if found is not None else error))


def reconciliation_refusals(harness):
    cases = [
        ("empty list", [], {}, None),
        ("duplicate child", [{"childId": "a", "orderId": None, "requestedQuantity": 1},
                             {"childId": "a", "orderId": 3, "requestedQuantity": 2}], {},
         "Order reconciliation contains a duplicate child"),
        ("blank child id", [{"childId": " \t", "orderId": None, "requestedQuantity": 1}], {},
         "Order reconciliation target is invalid"),
        ("zero quantity", [{"childId": "a", "orderId": None, "requestedQuantity": 0}], {},
         "Order reconciliation target is invalid"),
        ("another account's fingerprint", [{"childId": "a", "orderId": None, "requestedQuantity": 1}],
         {"localAccountHash": E.account_hash("DU7654321")}, "IBKR account changed before order reconciliation"),
    ]
    for name, orders, changes, text in cases:
        with FakeTws(FAKE, E.script(E.broker())) as fake:
            result, error = reconcile(harness, fake.port, orders, **changes)
            if text is None:
                check("reconcile " + name, result == [] and error is None, str(result if error is None else error))
                check("reconcile " + name + ": no connection",
                      not any(e.get("event") == "accepted" for e in fake.events()), "")
            else:
                check("reconcile " + name, error == text, str(error if error is not None else result))
                check("reconcile " + name + ": no stream read", fake.frames(EXECUTIONS) == [], "")


# (name, scenario, whether it runs with the waits halved: its fill deadline is meant to pass)
SCENARIOS = [
    ("buys only", buys_only, False),
    ("sells only", sells_only, False),
    ("sells with a margin debit", sells_with_a_margin_debit, False),
    ("sell then buy", sell_then_buy, False),
    ("split with pauses", split_with_pauses, False),
    ("partial sell stops the buys", partial_sell_stops_buys, True),
    ("deadline: the lookup finds the fill", deadline_lookup_finds_the_fill, True),
    ("deadline: the reconnect cancels", deadline_reconnect_cancels, True),
    ("deadline: unresolved", deadline_unresolved, True),
    ("deadline: the reconnect fails", deadline_reconnect_fails, True),
    ("stream error", stream_error_starts_the_resolution, False),
    ("order messages", order_messages_do_not_end_the_follow_up, False),
    ("order refusal ends the follow-up", refusal_ends_the_follow_up, False),
    ("broker cancel notice before the status", broker_cancel_notice_before_the_status, False),
    ("cancel answers", cancel_answers, False),
    ("a cancel's end as the broker holds it", cancel_ends, True),
    ("average price above 0", average_price_above_zero, False),
    ("unreadable filled quantities", unreadable_filled_quantities, False),
    ("Filled with a short figure", filled_with_a_short_figure, False),
    ("fingerprint change", fingerprint_change, False),
    ("cash after the sells", sell_cash_shortfall, False),
    ("cash of the next buy child", buy_child_cash_shortfall, False),
    ("final mismatch", final_mismatch, True),
    ("positions never show the fills", positions_never_show_the_fills, True),
    ("positions show the fills late", positions_show_the_fills_late, False),
    ("positions beyond the fills", positions_beyond_the_fills, False),
    ("one stale positions read", one_stale_positions_read, False),
    ("positions reads behind the book or late", positions_behind_or_late, False),
    ("positions moved against the fills", positions_moved_against_the_fills, True),
    ("refusals", refusals, False),
    ("reconciliation table", reconciliation_table, False),
    ("reconciliation after an unresolved run", reconciliation_after_an_unresolved_run, True),
    ("reconciliation refusals", reconciliation_refusals, False),
]


def no_keys(home):
    """A build without trusted keys refuses before any PlaceOrder reaches the broker."""
    harness = Harness(HARNESS, env=environment(home))
    try:
        with FakeTws(FAKE, E.script(E.broker())) as fake:
            records, result, error = execute(harness, fake, E.request(fake.port, {"SPY": 1.0}))
            check("no keys: refused", error == "Execution signal was signed by an unknown key", str(error or result))
            check("no keys: no PlaceOrder in the byte log", fake.frames(PLACE_ORDER) == [] and records == [], "")
    finally:
        harness.close()


def run_group(home, key_file, deadline):
    """The scenarios of one group in one harness; the harness ends before the next group starts, since
    each holds the account's lease until it ends."""
    options = ["--trusted-keys", key_file] + (["--wait-divisor", "2"] if deadline else [])
    harness = Harness(HARNESS, *options, env=environment(home))
    try:
        for name, scenario, passes_deadline in SCENARIOS:
            if passes_deadline != deadline or (ONLY and name not in ONLY):
                continue
            started = time.monotonic()
            try:
                scenario(harness)
            except Exception:  # noqa: BLE001 - report and go on with the next scenario
                traceback.print_exc()
                failures.append(name)
            print("%-60s %.1f s" % (name, time.monotonic() - started), flush=True)
    finally:
        harness.close()


def main():
    home = tempfile.mkdtemp(prefix="kestrova-execution-home-")
    key_file = os.path.join(home, "keys.json")
    with open(key_file, "w", encoding="utf-8") as out:
        out.write(E.key_file_text())
    run_group(home, key_file, deadline=False)
    run_group(home, key_file, deadline=True)
    if not ONLY or "no keys" in ONLY:
        no_keys(home)
    shutil.rmtree(home, ignore_errors=True)
    if failures:
        print("%d failed: %s" % (len(failures), ", ".join(failures)))
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
