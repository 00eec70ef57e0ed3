"""swaybar under sway's headless backend, with stillclock as its status command."""

import unittest

from bar_checks import BarChecks
from bars import SwaySession


class SwaybarTest(BarChecks, unittest.TestCase):
    session_type = SwaySession
    shot_name = "swaybar"


if __name__ == "__main__":
    unittest.main()
