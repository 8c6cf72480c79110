#!/usr/bin/python3
"""The soak checker's model of what a guest's code holds after the debit runs, on small
timelines whose answer is known: python3 -m unittest discover -s soak"""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check  # noqa: E402

RUNS = [float(t) for t in range(1, 21)]  # a debit run every second: 1.0, 2.0, ... 20.0
LOGIN = {"start": 0.4, "end": 0.5}  # between two runs


def at(t):
    return {"start": t, "end": t + 0.05}


def never(_):
    return None


class Timeline(unittest.TestCase):
    def test_what_each_timeline_leaves_on_the_code(self):
        # name, minutes, credit, idle, window, expected states, first logout run
        cases = [
            ("an active guest is charged a minute a run until its code is used up, then logged out without credit",
             5, 9, None, never, {(0, True)}, 6.0),
            ("an idle guest is charged until it goes idle, then credited and logged out at the next run",
             100, 9, at(3.5), never, {(100 - 3 + 9, True)}, 4.0),
            ("with a timeout of one minute there is no credit", 100, 0, at(3.5), never, {(97, True)}, 4.0),
            ("a code with no minutes is logged out at the first run, without credit",
             0, 9, None, never, {(0, True)}, 1.0),
            ("a guest that goes idle as its last minute is used is logged out without credit",
             3, 9, at(3.5), never, {(0, True)}, 4.0),
            ("a run inside a driver restart may or may not have charged",
             100, 9, None, lambda r: "driver" if r == 2.0 else None, {(80, False), (81, False)}, None),
        ]
        for name, minutes, credit, idle, window, expected, first in cases:
            with self.subTest(name):
                states, first_out, why, _ = check.timeline(RUNS, LOGIN, idle, minutes, credit, window)
                self.assertEqual(states, expected)
                self.assertEqual(first_out, first)
                self.assertEqual("driver" in why, window is not never)

    def test_a_change_meeting_a_run_leaves_both_outcomes_and_is_named(self):
        login = {"start": 1.9, "end": 2.05}  # run 2.0 may or may not have seen it
        states, _, why, _ = check.timeline(RUNS, login, None, 100, 9, never)
        self.assertEqual(states, {(81, False), (82, False)})
        self.assertIn("race", why)

    def test_runs_before_the_login_charge_nothing(self):
        states, _, _, charged = check.timeline(RUNS, {"start": 10.4, "end": 10.5}, None, 100, 9, never)
        self.assertEqual(states, {(90, False)})
        self.assertEqual(charged[0], 11.0)


if __name__ == "__main__":
    unittest.main()
