"""Clock helpers of the fairness batch jobs."""
import time


class DateUtil:
    """Readings of the wall clock."""

    @staticmethod
    def current_milli_time():
        """The current time as whole milliseconds since the epoch (an int)."""
        return time.time_ns() // 1_000_000
