"""i3bar under i3 and Xvfb, with stillclock as its status command."""

import time
import unittest

from bar_checks import BarChecks, shown_problems
from bars import BACKGROUND, NO_TOP_BORDER, I3Session, Image, io_counters, wait_for


class I3barTest(BarChecks, unittest.TestCase):
    session_type = I3Session
    shot_name = "i3bar"

    def test_the_check_fails_for_a_block_without_its_top_border(self):
        with I3Session(NO_TOP_BORDER) as session:
            time.sleep(3)
            problems, _ = shown_problems(session, seconds=0)
            self.assertTrue(problems)
            self.assertTrue(all("#222222" in problem for problem in problems), problems)

    def test_500_clicks_are_read_and_the_bar_keeps_working(self):
        with I3Session() as session:
            problems, ppm = shown_problems(session)
            self.assertEqual(problems, [])
            [pid] = session.stillclock_pids()
            x0, y0, x1, y1 = Image(ppm).where(BACKGROUND)
            read_before, _ = io_counters(pid)
            session.xdotool("mousemove", str((x0 + x1) // 2), str((y0 + y1) // 2),
                            "click", "--repeat", "500", "--delay", "4", "1")
            time.sleep(1.5)
            read_after, written = io_counters(pid)
            self.assertGreater(read_after - read_before, 65536, "more than a pipe's worth of clicks read")

            # A bar that is stuck on a full pipe would not hide and show itself again.
            session.i3_msg("bar", "mode", "invisible")
            hidden = wait_for(lambda: Image(session.screenshot()).where(BACKGROUND) is None, 5)
            self.assertTrue(hidden, "the bar did not hide")
            session.i3_msg("bar", "mode", "dock")
            problems, _ = shown_problems(session, seconds=5)
            self.assertEqual(problems, [], "the bar did not come back")

            time.sleep(2.2)
            self.assertEqual(session.stillclock_pids(), [pid], "the same program is alive")
            _, written_later = io_counters(pid)
            self.assertEqual((written - 39) % 372, 0, "whole status lines only")
            self.assertGreaterEqual(written_later - written, 2 * 372, "the bar goes on reading")


if __name__ == "__main__":
    unittest.main()
