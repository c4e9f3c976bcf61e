#!/usr/bin/env python3
"""What an IBKR execution must never do, whatever the broker does: `ibkr_execute_plan` through the
command harness against a fake TWS server that misbehaves at random (positions late by up to 5 s or
never, partial fills that reach the positions one at a time, fills after the cancel, order messages,
refused and silent cancels, cancels answered by their 202 notice alone, 202 notices for another order,
shares executed as the cancel arrives and reported seconds after its 202 or after a cancel answered
with the figure from before them, completed-order listings that lag behind the book, corrected
execution reports, positions reads that fall behind once (the read that sets a symbol's base among
them) or, the only one of a run to fall behind, answer after the wait for the positions, filled
quantities that do not read, exceed the order or fall short of it on a Filled status, other clients
trading the run's symbols either way, dropped and silent connections, refused reconnects).

After every run:
  - the shares placed per symbol and side are at most what the plan asked for;
  - the broker never holds two working orders of the run at once;
  - every order the broker saw is in the result, or else the harness's order reconciliation, asked
    for the child of that order's own reference and id, finds the broker's evidence of it;
  - the result's status agrees with the fills: "filled" means every child filled and the plan's
    shares were traded, and every child that ended reports the broker's own status and fills (the
    fake's book of each order, whatever figures it sent); no child shows more than its order's size;
  - once the broker has seen an order, the answer is an ExecutionResult, never a bare error text;
  - a run that stops because a position "changed beyond this run's fills" stops on a symbol that
    another client traded, and one whose position "did not reflect the filled order" stops where
    positions lag behind the fills: a late position is never taken for another client's trade, nor
    another client's trade for a late position.

Each run draws its account, plan and broker behaviour from its own seed; a failure prints the seed,
and `--seed S --runs 1` (or KESTROVA_SEED=S with --runs 1) repeats that run. Runs go on in a few
harnesses at once (the waits dominate, not the work); the follow-up waits are divided by 5 (fill
timeout 1 s, cancel 3 s, settle 2 s).

    test_ibkr_invariants.py HARNESS FAKE [--runs N] [--seed S] [--workers W]
"""

import argparse
import json
import math
import os
import queue
import random
import shutil
import sys
import tempfile
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import execution_scenarios as E  # noqa: E402
from harness_client import FakeTws, Harness, environment  # noqa: E402

NET_LIQUIDATION = 100000.0
PRICE = 100.0  # the fake quotes bid, ask and last at 100
WAIT_DIVISOR = 5
CALL_TIMEOUT = 300  # a run that has not answered by then hangs
# Order messages and a warning, which the follow-up reads past, and an error it ends with.
NOTICE_CODES = (399, 10349, 202, 2109, 404)
TOLERANCE = 1e-6
# Shares another client trades (negative: sells). No child of these worlds (multiples of 5 shares, or
# 49, 100, 199 or 348 at the notional caps) less a partial fill (1, 10 or 40) comes to 7 or 137, so
# none of these trades can leave a position that a late update of the run's own fills would show.
OTHER_CLIENT_TRADES = (-137, -7, 7, 137)
# Filled quantities the broker may send for a fill instead of the real one: texts that do not read
# as a number, and figures no child can have (below 0, beyond every child's size).
UNREADABLE_FIGURES = ("inf", "nan", "1e999", "1e308", "-1", "100000")
# Figures a Filled status (and the execution before it) may carry instead of the order's size: short
# of it, within the tolerance of a child of 100, or beyond a smaller child.
SHORT_FIGURES = ("40", "99.9999995", "1")
# What a positions read that falls behind answers for the order's symbol, once.
STALE_READS = (0, 1, 40)
# How late a positions read may answer: after the wait for the positions (2 s here), within the
# read's own 15 s.
LATE_READS = (2.5, 3.5)


# ---- one run's world, drawn from its seed ----

def frozen_targets(allocation, weights, held):
    """The whole-share targets the host freezes: allocation × net liquidation × weight at the quote,
    in the host's order of operations (no cash buffer, no drift band, no minimum)."""
    base = allocation * NET_LIQUIDATION / 100 * (1 - 0 / 100)
    targets = {}
    for symbol, weight in weights.items():
        notional = 0.0 + base * weight
        if held.get(symbol, 0) == 0 and notional <= 0:
            continue
        targets[symbol] = math.floor(notional / PRICE)
    return targets


def notice(rng):
    code = rng.choice(NOTICE_CODES)
    return {"error": code, "msg": "Order message %d" % code}


def order_plan(rng):
    """What the broker does with one placed order."""
    kind = rng.choices(["fill", "split", "late", "partial", "quiet", "reject", "silent", "close", "nothing"],
                       weights=[50, 12, 6, 4, 5, 3, 2, 2, 2])[0]
    plan = [] if kind in ("reject", "nothing") else [{"status": "Submitted"}]
    if rng.random() < 0.3:
        plan.append(notice(rng))
    if kind == "fill":
        plan.append({"fill": "rest"})
    elif kind == "split":
        plan += [{"fill": rng.choice([1, 10, 40])}, {"sleep": rng.choice([0.05, 0.3])}, {"fill": "rest"}]
        if rng.random() < 0.3:  # the second fill reaches the positions late, whatever the first did
            plan[-1]["positions_delay"] = rng.choice([1.0, 4.0, 30.0])
    elif kind == "late":  # after the fill deadline, unless the cancel comes first
        plan += [{"sleep": rng.choice([0.5, 2.0, 4.0])}, {"fill": "rest"}]
    elif kind == "partial":
        plan.append({"fill": rng.choice([1, 10, 40])})
        if rng.random() < 0.25:  # its execution report is corrected, the order brought below it
            plan.append({"correct": rng.choice([0, 1, 5])})
        plan.append({"wait_cancel": True})
    elif kind == "quiet":  # the order's stream never hears of the fill
        plan.append({"fill": "rest", "quiet": True})
    elif kind == "reject":
        plan.append({"reject": "random", "code": 201, "status": "Inactive"})
    elif kind == "silent":
        plan.append({"silent": True})
    elif kind == "close":
        if rng.random() < 0.5:
            plan.append({"fill": rng.choice([1, 10])})
        plan.append({"close": True})
    if rng.random() < 0.2 and kind in ("fill", "split"):
        plan.append(notice(rng))
    if rng.random() < 0.1 and kind in ("fill", "split"):  # another client trades the symbol, either way
        plan.append({"external": rng.choice(OTHER_CLIENT_TRADES)})
    if rng.random() < 0.12 and kind in ("fill", "split"):  # the next positions read falls behind, once
        plan.append({"stale_read": rng.choice(STALE_READS)})
        if rng.random() < 0.3:  # and answers after the wait for the positions
            plan[-1]["late"] = rng.choice(LATE_READS)
    for step in plan:  # a fill reported with a figure that cannot be taken, or Filled short of the order
        if "fill" in step and not step.get("quiet") and rng.random() < 0.15:
            short = step["fill"] == "rest" and rng.random() < 0.5
            step["reported_filled"] = rng.choice(SHORT_FIGURES if short else UNREADABLE_FIGURES)
            if rng.random() < 0.5:  # the execution's shares as well
                step["reported_shares"] = step["reported_filled"]
    return plan


def cancel_plan(rng):
    reply = rng.choices(["accept", "notice_first", "notice_only", "refuse", "fill_first", "silent"],
                        weights=[10, 4, 4, 3, 3, 2])[0]
    plan = {"reply": reply}
    if reply == "refuse":
        plan["code"] = rng.choice([161, 10148])
    if rng.random() < 0.2:
        plan["delay"] = rng.choice([0.2, 1.0])
    if rng.random() < 0.15:  # a 202 for the next order id comes first
        plan["stray_notice"] = True
    if rng.random() < 0.25:  # shares executed as the cancel arrives, reported after its answer
        plan["fill_at_cancel"] = rng.choice([1, 10, 40])
        plan["report_after"] = rng.choice([0.3, 1.5, 4.0])
        plan["old_figure"] = rng.random() < 0.5  # the answer's statuses say what filled before them
    return plan


# Requests during which a connection may drop or fall silent: positions, account values, open
# orders, market data, executions, completed orders.
READ_KINDS = (74, 76, 16, 1, 7, 99)


def connections(rng):
    """The fake's answers to the run's connections in their order (beyond the list: the last): now and
    then the first one drops or falls silent at a read, and reconnects are refused."""
    first = {}
    if rng.random() < 0.2:
        fault = [{"close": True}] if rng.random() < 0.75 else [{"silent": True}]
        first["on"] = [{"kind": rng.choice(READ_KINDS), "skip": rng.randrange(0, 6), "once": True, "reply": fault}]
    draw = rng.random()
    if draw < 0.8:
        return [first, {}]
    if draw < 0.93:
        return [first, {"accept": False}, {}]
    return [first, {"accept": False}, {"accept": False}, {"accept": False}, {}]


def world(seed):
    """(broker script, request changes, the plan per (symbol, side)) of the run with this seed."""
    rng = random.Random(seed)
    symbols = rng.sample(["QQQ", "SPY"], rng.choice([1, 2]))
    held = {s: rng.choice([0, 0, 50, 120, 300]) for s in symbols}
    allocation = rng.choice([10, 25, 40, 60])
    weights = {}
    left = 1.0
    for s in symbols:
        w = min(rng.choice([0.0, 0.25, 0.5, 0.75, 1.0]), left)
        left -= w
        if w > 0 or held[s] > 0:
            weights[s] = w
    if not weights:
        weights = {symbols[0]: 0.5}
    targets = frozen_targets(allocation, weights, held)
    plan = {}
    for symbol, target in targets.items():
        delta = target - held.get(symbol, 0)
        plan[(symbol, "SELL")] = max(-delta, 0)
        plan[(symbol, "BUY")] = max(delta, 0)

    config = E.broker(positions={s: q for s, q in held.items() if q > 0},
                      cash=rng.choice(["100000"] * 10 + ["0", "-5"]),
                      follow=rng.random() >= 0.12,
                      plans=[order_plan(rng) for _ in range(12)])
    config["positions_delay"] = rng.choice([0, 0, 0, 0.3, 1.0, 3.0, 5.0])
    config["cancel_plans"] = [cancel_plan(rng) for _ in range(6)]
    if rng.random() < 0.15:  # a positions read after the run's first falls behind (the base read among them)
        symbol = rng.choice(symbols)
        read = {"read": rng.choice([2, 3, 4]), "symbol": symbol, "shares": rng.choice(STALE_READS),
                "contract": E.CONTRACTS[symbol]}
        if rng.random() < 0.3:
            read["late"] = rng.choice(LATE_READS)
        config["stale_positions"] = [read]
    if rng.random() < 0.05:  # the completed-order listing lags behind the book
        config["completed_listing_lag"] = 30
    script = E.script(config, connections(rng))
    changes = {"allocation": float(allocation), "weights": weights,
               "maxSingleOrderNotional": rng.choice([5000, 10100, 20000, 35000]),
               "childOrderIntervalSeconds": 1, "fillTimeoutSeconds": 5}
    # (at most this many children: shares at the buy limit's 100.5 within the notional cap)
    most = sum(math.ceil(q / max(1, math.floor(changes["maxSingleOrderNotional"] / 100.5))) for q in plan.values())
    # A read answered after the wait for the positions gets one more read, which decides: with more
    # than one read falling behind, that one may fall behind as well, and the broker's reads would
    # then show a trade to the end of the wait. Such reads answer in time, and are read again; and a
    # connection that falls silent at a read, which makes the read answer after the wait, drops
    # instead.
    stale = [step for steps in config["order_plans"][:most] for step in steps if "stale_read" in step]
    stale += config.get("stale_positions", [])
    if len(stale) > 1:
        for read in stale:
            read.pop("late", None)
        for rule in script["connections"][0].get("on", []):
            rule["reply"] = [{"close": True} if step.get("silent") else step for step in rule["reply"]]
    return script, changes, plan


def execution_request(port, changes):
    weights = changes["weights"]
    return E.request(port, weights, allocation=changes["allocation"],
                     maxSingleOrderNotional=changes["maxSingleOrderNotional"],
                     childOrderIntervalSeconds=changes["childOrderIntervalSeconds"],
                     fillTimeoutSeconds=changes["fillTimeoutSeconds"])


# ---- the invariants ----

def children_of(result):
    return list(result.get("sellOrders", [])) + list(result.get("buyOrders", []))


def child_id_of(intent, placed_order, most):
    """The run's child id whose reference the broker saw on this order, among the first `most`
    children of its symbol and side; None when no child of the run carries it."""
    side = "buy" if placed_order["order"]["action"] == "BUY" else "sell"
    for index in range(1, most + 1):
        child_id = "%s:%s:%s:%d" % (intent, side, placed_order["contract"]["symbol"], index)
        if E.order_ref(child_id) == placed_order["order"]["order_ref"]:
            return child_id
    return None


NOT_REFLECTED = "IBKR position for %s did not reflect the filled order; remaining orders were stopped"
BEYOND_FILLS = "IBKR position for %s changed beyond this run's fills; remaining orders were stopped"


def positions_lag(script, placed):
    """Whether the fake's positions may have shown a fill of the run's `placed` orders late, or never
    (the fake gives the n-th order placed the n-th plan)."""
    broker = script["broker"]
    plans = broker.get("order_plans", [])[:placed]
    return (not broker.get("positions_follow_fills") or float(broker.get("positions_delay", 0)) > 0
            or any(float(step.get("positions_delay", 0)) > 0 for plan in plans for step in plan))


def sizes_unread(script, placed):
    """Whether one of the run's `placed` orders reported an execution whose size does not read: the
    amounts its position went through are not known, so a position between its start and its end
    may be a lag, and the run, which cannot tell it from another client's trade, names a lag."""
    plans = script["broker"].get("order_plans", [])[:placed]
    return any(step.get("reported_shares") in UNREADABLE_FIGURES for plan in plans for step in plan)


def violations(events, plan, result, error, reconcile, script):
    """Every invariant that the run broke, as texts. `reconcile(child_id, placed_order)` tells whether
    the harness's order reconciliation finds the broker's evidence of that order."""
    found = []
    placed = [e for e in events if e.get("event") == "place_order"]
    accepted = [e for e in events if e.get("event") == "order_accepted"]
    book = {}
    for e in events:
        if e.get("event") == "order_state":
            book[e["order_id"]] = e

    # Never more than the plan.
    totals = {}
    for e in placed:
        key = (e["contract"]["symbol"], e["order"]["action"])
        totals[key] = totals.get(key, 0.0) + e["order"]["quantity"]
    for key, total in totals.items():
        if total > plan.get(key, 0) + TOLERANCE:
            found.append("the broker saw %g shares to %s %s, the plan asked for %g" % (total, key[1], key[0],
                                                                                       plan.get(key, 0)))

    # One working order at a time.
    for e in accepted:
        if e.get("working"):
            found.append("order %d placed while %s still worked" % (e["order_id"], e["working"]))

    # Once an order reached the broker, the answer is a result.
    if placed and result is None:
        found.append("an order reached the broker, and the answer was no ExecutionResult: %r" % (error,))
        return found
    if result is None:
        return found

    # Every order the broker saw is in the result, or a reconciliation finds it.
    children = children_of(result)
    known = {E.order_ref(c["childId"]): c for c in children}
    for e in placed:
        ref = e["order"]["order_ref"]
        child = known.get(ref)
        if child is None:
            child_id = child_id_of(result["intentId"], e, len(placed))
            if child_id is None:
                found.append("order %d (%s) is missing from the result and belongs to no child of the run"
                             % (e["order_id"], ref))
            elif not reconcile(child_id, e):
                found.append("order %d (%s) is missing from the result and from the reconciliation"
                             % (e["order_id"], ref))
        elif child["orderId"] != e["order_id"]:
            found.append("child %s carries order id %d, the broker saw %d" % (child["childId"], child["orderId"],
                                                                             e["order_id"]))

    # The result agrees with the fills.
    filled = {}
    requested = {}
    for c in children:
        key = (c["symbol"], "BUY" if c["side"] == "buy" else "SELL")
        filled[key] = filled.get(key, 0.0) + c["filledQuantity"]
        requested[key] = requested.get(key, 0.0) + c["requestedQuantity"]
        if not 0 <= c["filledQuantity"] <= c["requestedQuantity"] + TOLERANCE:
            found.append("child %s shows %r filled of %g" % (c["childId"], c["filledQuantity"],
                                                           c["requestedQuantity"]))
        state = book.get(c["orderId"])
        if c["status"] in ("Filled", "Cancelled", "ApiCancelled", "Inactive"):
            if state is None:
                found.append("child %s ended %s, the broker never booked order %d" % (c["childId"], c["status"],
                                                                                     c["orderId"]))
            elif state["status"] != c["status"] or abs(state["filled"] - c["filledQuantity"]) > TOLERANCE:
                found.append("child %s ended %s with %g filled, the broker holds %s with %g"
                             % (c["childId"], c["status"], c["filledQuantity"], state["status"], state["filled"]))
    for key, total in requested.items():
        if total > plan.get(key, 0) + TOLERANCE:
            found.append("the result requested %g %s %s, the plan asked for %g" % (total, key[1], key[0],
                                                                                  plan.get(key, 0)))
    if result["status"] == "filled":
        for c in children:
            if c["status"] != "Filled" or c["filledQuantity"] + TOLERANCE < c["requestedQuantity"]:
                found.append("a filled run with child %s %s" % (c["childId"], c["status"]))
        for key, shares in plan.items():
            if abs(filled.get(key, 0.0) - shares) > TOLERANCE:
                found.append("a filled run traded %g %s %s, the plan asked for %g" % (filled.get(key, 0.0), key[1],
                                                                                     key[0], shares))
    elif result["status"] != "failed" or not result.get("message"):
        found.append("a result with status %r and message %r" % (result["status"], result.get("message")))

    # A stop on the positions names what happened to them.
    traded_by_others = {e["symbol"] for e in events if e.get("event") == "external_trade"}
    for symbol in ("QQQ", "SPY"):
        if result["message"] == BEYOND_FILLS % symbol and symbol not in traded_by_others:
            found.append("the run stopped on %s as changed by another client, and nobody else traded it" % symbol)
        if (result["message"] == NOT_REFLECTED % symbol and not positions_lag(script, len(placed))
                and not sizes_unread(script, len(placed))):
            found.append("the run stopped on %s as not reflected, and the positions followed every fill" % symbol)
    return found


# ---- running ----

class Worker:
    """One harness of its own (its own data folder, so its own account lease) running runs in turn."""

    def __init__(self, harness_program, fake_program, key_file, folder, keep):
        self.keep = keep
        self.harness_program = harness_program
        self.fake_program = fake_program
        self.key_file = key_file
        self.folder = folder
        self.harness = None

    def start(self):
        env = environment(self.folder)
        self.log_path = os.path.join(self.folder, "harness.log")
        self.log = open(self.log_path, "a", encoding="utf-8")
        self.harness = Harness(self.harness_program, "--trusted-keys", self.key_file, "--wait-divisor",
                               str(WAIT_DIVISOR), env=env, stderr=self.log)

    def stop(self):
        if self.harness is None:
            return
        try:
            self.harness.close()
        except Exception:  # noqa: BLE001 - a harness stuck in a run is killed
            self.harness.process.kill()
            self.harness.process.wait()
        self.log.close()
        self.harness = None

    def run(self, seed):
        """(violations, a short account of the run)."""
        if self.harness is None:
            self.start()
        script, changes, plan = world(seed)
        with FakeTws(self.fake_program, script) as fake:
            args = execution_request(fake.port, changes)
            try:
                _, answer = self.harness.call("ibkr_execute_plan", {"request": args, "onProgress": "__CHANNEL__:3"},
                                              timeout=CALL_TIMEOUT)
            except RuntimeError as failure:
                self.stop()
                return ["no answer: %s" % failure], "no answer"
            parsed = json.loads(answer)
            result, error = parsed.get("result"), parsed.get("error")

            def reconcile(child_id, placed_order):
                # Over a new connection to the same fake, which still holds the run's orders.
                target = {"childId": child_id, "orderId": placed_order["order_id"],
                          "requestedQuantity": placed_order["order"]["quantity"]}
                _, reply = self.harness.call("ibkr_reconcile_orders", {"request": {
                    "host": "127.0.0.1", "port": fake.port, "clientId": 9, "account": E.ACCOUNT,
                    "localAccountHash": E.account_hash(E.ACCOUNT), "orders": [target]}})
                evidence = json.loads(reply).get("result") or []
                return (len(evidence) == 1 and evidence[0]["evidence"] != "none"
                        and evidence[0]["orderId"] == placed_order["order_id"])

            found = violations(fake.events(), plan, result, error, reconcile, script)
            fake.keep = bool(found) or self.keep
            if found:
                found.append("the fake's folder: %s" % fake.folder)
            summary = (("%s: %s [%s]" % (result["status"], result["message"],
                                         " ".join(c["status"] for c in children_of(result))))
                       if result else "error: %s" % error)
            if found:
                with open(os.path.join(self.folder, "failed-%d.json" % seed), "w", encoding="utf-8") as out:
                    json.dump({"seed": seed, "script": script, "request": changes, "plan": {"%s %s" % k: v for k, v
                                                                                            in plan.items()},
                               "answer": parsed, "events": fake.events()}, out, indent=1)
            return found, summary


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("harness")
    parser.add_argument("fake")
    parser.add_argument("--runs", type=int, default=30)
    given = os.environ.get("KESTROVA_SEED")
    parser.add_argument("--seed", type=int, default=int(given) if given else None,
                        help="seed of the first run (default: KESTROVA_SEED, else from the clock)")
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--keep", action="store_true", help="keep the folders of the runs and of their fakes")
    arguments = parser.parse_args()
    first = arguments.seed if arguments.seed is not None else int(time.time() * 1000) % 1000000000
    print("%d runs from seed %d (repeat one with --seed S --runs 1)" % (arguments.runs, first), flush=True)

    home = tempfile.mkdtemp(prefix="kestrova-invariants-")
    key_file = os.path.join(home, "keys.json")
    with open(key_file, "w", encoding="utf-8") as out:
        out.write(E.key_file_text())
    seeds = queue.Queue()
    for index in range(arguments.runs):
        seeds.put(first + index)
    failures = []
    outcomes = {}
    lock = threading.Lock()
    started = time.monotonic()

    def work(number):
        folder = os.path.join(home, "worker-%d" % number)
        os.makedirs(folder)
        worker = Worker(arguments.harness, arguments.fake, key_file, folder, arguments.keep)
        try:
            while True:
                try:
                    seed = seeds.get_nowait()
                except queue.Empty:
                    return
                began = time.monotonic()
                try:
                    found, summary = worker.run(seed)
                except Exception:  # noqa: BLE001 - a broken run is a failure of its seed
                    found, summary = ["the run raised:\n" + traceback.format_exc()], "raised"
                with lock:
                    kind = summary.split(":")[0] if summary.startswith(("filled", "failed")) else summary[:40]
                    outcomes[kind] = outcomes.get(kind, 0) + 1
                    line = "seed %d  %5.1f s  %s" % (seed, time.monotonic() - began, summary[:150])
                    print(line, flush=True)
                    if found:
                        failures.append(seed)
                        print("FAILED: seed %d (harness log %s):\n  %s" % (seed, worker.log_path, "\n  ".join(found)),
                              flush=True)
        finally:
            worker.stop()

    threads = [threading.Thread(target=work, args=(n,)) for n in range(max(1, arguments.workers))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print("%d runs in %.0f s: %s" % (arguments.runs, time.monotonic() - started,
                                     ", ".join("%s %d" % item for item in sorted(outcomes.items()))))
    if failures:
        print("%d failed; seeds: %s (folders kept in %s)" % (len(failures), " ".join(map(str, sorted(failures))), home))
        return 1
    if not arguments.keep:
        shutil.rmtree(home, ignore_errors=True)
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
