"""i3bar under i3 and Xvfb, with stillclock as its status command."""

import unittest

from bar_checks import START_SECONDS, BarChecks, problems_when, shown_problems
from bars import BACKGROUND, NO_TOP_BORDER, I3Session, Image, io_counters, unread_input, wait_for


class I3barTest(BarChecks, unittest.TestCase):
    session_type = I3Session
    shot_name = "i3bar"

    def test_the_check_fails_for_a_block_without_its_top_border(self):
        with I3Session(NO_TOP_BORDER) as session:
            # Until the bar has drawn the block there is no background to find a border around.
            problems, _ = problems_when(session, lambda found: found and all("#222222" in p for p in found))
            self.assertTrue(problems)
            self.assertTrue(all("#222222" in problem for problem in problems), problems)

    def test_500_clicks_are_read_and_the_bar_keeps_working(self):
        with I3Session() as session:
            problems, ppm = shown_problems(session)
            self.assertEqual(problems, [])
            [pid] = session.stillclock_pids()
            x0, y0, x1, y1 = Image(ppm).where(BACKGROUND)
            [bar] = session.bar_pids()
            _, sent_before = io_counters(bar)
            session.xdotool("mousemove", str((x0 + x1) // 2), str((y0 + y1) // 2),
                            "click", "--repeat", "500", "--delay", "4", "1")
            # The bar has written more than a pipe holds (its other writes, to the X server,
            # are a few requests a second), and the pipe is empty again: the clicks are taken.
            sent_enough = wait_for(lambda: io_counters(bar)[1] - sent_before > 65536, START_SECONDS)
            self.assertTrue(sent_enough, "the bar sent more than a pipe's worth of clicks")
            self.assertTrue(wait_for(lambda: unread_input(pid) == 0, START_SECONDS),
                            f"{unread_input(pid)} bytes of clicks left unread")
            _, written = io_counters(pid)

            # A bar that is stuck on a full pipe would not hide and show itself again.
            session.i3_msg("bar", "mode", "invisible")
            hidden = wait_for(lambda: Image(session.screenshot()).where(BACKGROUND) is None, START_SECONDS)
            self.assertTrue(hidden, "the bar did not hide")
            session.i3_msg("bar", "mode", "dock")
            problems, _ = shown_problems(session)
            self.assertEqual(problems, [], "the bar did not come back")

            goes_on = wait_for(lambda: io_counters(pid)[1] - written >= 2 * 372, START_SECONDS)
            self.assertEqual(session.stillclock_pids(), [pid], "the same program is alive")
            self.assertTrue(goes_on, "the bar goes on reading")
            self.assertEqual((written - 39) % 372, 0, "whole status lines only")


if __name__ == "__main__":
    unittest.main()
