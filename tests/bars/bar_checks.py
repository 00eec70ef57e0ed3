"""The checks that every bar must pass, shared by the i3bar and swaybar tests."""

from bars import BROKEN_STREAM, EXITS_AT_ONCE, Image, block_problems, running, save_shot, wait_for

# Until the bar has started and drawn its first status line.
START_SECONDS = 15


def problems_when(session, condition, seconds=START_SECONDS):
    """Waits until the problems that a screenshot shows meet condition, or the time is up;
    returns (problems, screenshot) of the last one."""
    last = {}

    def met():
        last["ppm"] = session.screenshot()
        last["problems"] = block_problems(Image(last["ppm"]))
        return condition(last["problems"])

    wait_for(met, seconds)
    return last["problems"], last["ppm"]


def shown_problems(session, seconds=START_SECONDS):
    """Waits until the bar shows the block, or the time is up; returns (problems, screenshot)."""
    return problems_when(session, lambda problems: not problems, seconds)


def shows_error(problems):
    return any("the bar shows an error" in problem for problem in problems)


class BarChecks:
    """Mixed into a unittest.TestCase whose session_type starts the bar."""

    session_type = None
    shot_name = None

    def test_the_bar_shows_the_clock_block(self):
        with self.session_type() as session:
            problems, ppm = shown_problems(session)
            self.assertEqual(problems, [])
            save_shot(ppm, self.shot_name)
            self.assertEqual(len(session.stillclock_pids()), 1)
            started = session.found_pids() + session.pids
        self.assertEqual(running(started), [], "the session leaves nothing running")

    def test_the_check_fails_for_a_broken_or_ended_stream(self):
        for name, script in (("broken stream", BROKEN_STREAM), ("exits at once", EXITS_AT_ONCE)):
            with self.subTest(name), self.session_type(script) as session:
                problems, _ = problems_when(session, shows_error)
                self.assertTrue(shows_error(problems), problems)
