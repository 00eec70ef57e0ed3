"""A long step that writes only to its log says how it is getting on: wait_saying and
run_logged, against real processes."""
import os
import subprocess
import tempfile
import unittest

from tools import ToolError, last_line, run_logged, wait_saying


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.log = os.path.join(self.folder.name, "log")

    def test_a_long_step_says_its_last_line_until_it_ends(self):
        said = []
        with open(self.log, "w") as file:
            # It says where it is, then waits for the test to have heard it: no fixed time.
            process = subprocess.Popen(["sh", "-c", 'echo "I: extracting"; echo; while [ ! -e "$0" ]; do sleep 0.05; done',
                                        self.log + ".heard"], stdout=file)

            def say(seconds, line):
                said.append((seconds, line))
                open(self.log + ".heard", "w").close()

            self.assertEqual(wait_saying(process, self.log, say, every=0.5), 0)
        self.assertTrue(said, "nothing was said while it ran")
        self.assertEqual(said[-1][1], "I: extracting", "the last line that says anything")
        self.assertGreaterEqual(said[0][0], 0.5)

    def test_a_failed_step_raises_what_failed_and_a_quick_one_says_nothing(self):
        said = []
        run_logged(["true"], self.log, "true failed", say=lambda *args: said.append(args))
        self.assertEqual(said, [])
        with self.assertRaisesRegex(ToolError, "^it failed$"):
            run_logged(["sh", "-c", "echo why; exit 3"], self.log, "it failed")

    def test_the_last_line_is_cut_to_its_width(self):
        with open(self.log, "w") as file:
            file.write("first\n" + "x" * 200 + "\n\n")
        self.assertEqual(last_line(self.log, width=10), "x" * 9 + "…")
        open(self.log, "w").close()
        self.assertEqual(last_line(self.log), "(nothing yet)")


if __name__ == "__main__":
    unittest.main()
