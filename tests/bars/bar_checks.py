"""The checks that every bar must pass, shared by the i3bar and swaybar tests."""

import os

from bars import BROKEN_STREAM, EXITS_AT_ONCE, Image, block_problems, processes, running, save_shot, wait_for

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
            if problems:
                save_shot(ppm, self.shot_name + "-failed")
            self.assertEqual(problems, [], "status commands running: %s; log:\n%s"
                             % (session.stillclock_pids(), session.log_tail()))
            save_shot(ppm, self.shot_name)
            self.assertEqual(len(session.stillclock_pids()), 1)
            started = session.found_pids() + session.pids
        self.assertEqual(running(started), [], "the session leaves nothing running")

    def test_the_check_fails_for_a_broken_stream(self):
        with self.session_type(BROKEN_STREAM) as session:
            problems, _ = problems_when(session, shows_error)
            self.assertTrue(shows_error(problems), problems)

    def test_the_check_fails_for_a_stream_that_ends(self):
        # Whether a bar shows an error for a command that ends right after its header depends
        # on which it notices first, the end of the pipe or the command's exit (i3bar, for
        # one, shows none when the pipe's end comes first). What is certain is that once the
        # command is gone, with the bar still there, the check finds no block.
        with self.session_type(EXITS_AT_ONCE) as session:
            def command_gone():
                if not os.path.exists(session.command + ".ended") or not session.found_pids():
                    return False
                return not any(session.command in cmdline for _, _, cmdline in processes())

            self.assertTrue(wait_for(command_gone, START_SECONDS), "the stand-in ended under a running bar")
            problems, _ = problems_when(session, lambda found: "no block background #111111" in found)
            self.assertIn("no block background #111111", problems)
