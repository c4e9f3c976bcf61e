#!/usr/bin/env python3
"""Runs tws_probe against the fake TWS server and checks the JSON it prints."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

PROBE = None
FAKE = None


class ProbeTest(unittest.TestCase):
    def run_probe(self, script, client_id=7):
        with tempfile.TemporaryDirectory() as folder:
            script_path = os.path.join(folder, "script.json")
            port_path = os.path.join(folder, "port")
            with open(script_path, "w") as handle:
                json.dump(script, handle)
            fake = subprocess.Popen([sys.executable, FAKE, "--script", script_path, "--port-file", port_path],
                                    stdout=subprocess.DEVNULL)
            try:
                for _ in range(1000):
                    if os.path.exists(port_path):
                        break
                    time.sleep(0.01)
                with open(port_path) as handle:
                    port = handle.read().strip()
                result = subprocess.run([PROBE, "--host", "127.0.0.1", "--port", port, "--client-id", str(client_id)],
                                        capture_output=True, text=True, timeout=60)
                return result.returncode, json.loads(result.stdout)
            finally:
                fake.kill()
                fake.wait()

    def test_prints_what_the_handshake_learned(self):
        code, out = self.run_probe({"connections": [{
            "handshake": {"server_version": 222, "connection_time": "20240102 09:30:00 China Standard Time"},
            "after_start": [{"send": {"managed_accounts": "DU1,DU2"}}, {"send": {"next_valid_id": 42}}]}]})
        self.assertEqual(code, 0)
        self.assertEqual(out, {"serverVersion": 222, "clientId": 7, "nextValidOrderId": 42,
                               "managedAccounts": ["DU1", "DU2"], "timeZone": "Asia/Shanghai",
                               "connectionTime": "2024-01-02T09:30:00+08:00"})

    def test_reports_a_refused_client_id(self):
        code, out = self.run_probe({"connections": [{"refuse_client_ids": [7]}]})
        self.assertEqual(code, 1)
        self.assertTrue(out["error"].startswith("connection rejected: [326] "), out)


if __name__ == "__main__":
    PROBE = sys.argv[1]
    FAKE = sys.argv[2]
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))
    import ctest_outcome
    ctest_outcome.main(argv=sys.argv[:1])
