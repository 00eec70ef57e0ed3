"""swaybar under sway's headless backend, with stillclock as its status command."""

import time
import unittest

from bars import BROKEN_STREAM, EXITS_AT_ONCE, SwaySession, running, save_shot
from test_i3bar import shown_problems


class SwaybarTest(unittest.TestCase):
    def test_the_bar_shows_the_clock_block(self):
        with SwaySession() as session:
            problems, ppm = shown_problems(session)
            self.assertEqual(problems, [])
            save_shot(ppm, "swaybar")
            self.assertEqual(len(session.stillclock_pids()), 1)
            started = session.found_pids() + session.pids
        self.assertEqual(running(started), [], "the session leaves nothing running")

    def test_the_check_fails_for_a_broken_or_ended_stream(self):
        for name, script in (("broken stream", BROKEN_STREAM), ("exits at once", EXITS_AT_ONCE)):
            with self.subTest(name), SwaySession(script) as session:
                time.sleep(4)
                problems, _ = shown_problems(session, seconds=0)
                self.assertTrue(any("the bar shows an error" in problem for problem in problems), problems)


if __name__ == "__main__":
    unittest.main()
