"""The weekly schedule of the alternative speeds through lighttpd: what torrent-scheduler-set
stores and torrent-scheduler-get reads back, and that a refused request (also one by a user who
is not an administrator) writes nothing."""

import naskit
import webapi

CONF = naskit.APP_DIR + "/etc/tvk.conf"
SCHEDULE = naskit.APP_DIR + "/etc/scheduler.conf"
DAYS = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"]
CONF_TEXT = ("[First]\nkeep = me  \n"
             "[Pelloran]\nBtPort = 51413\nBtRpcPort = 9999\nEnableAutoRemove = FALSE\n"
             "EnableSchedule = 0\nEnableGuide = TRUE\nEnableHttpFtpSpeedLimit = FALSE\n"
             "HttpFtpSpeedLimit = 0\nScheduleDownSpeed = 50\nScheduleUpSpeed = 50\n"
             "Extra = kept too\n"
             "[Last]\nx = 1\n")


def day_text(cells):
    return ",".join(str(c) for c in cells)


def week():
    """A schedule using every mode, each day different."""
    return {day: [(d + h) % 3 for h in range(24)] for d, day in enumerate(DAYS)}


def set_params(schedule, **changes):
    params = {"enable_scheduler": "true", "max_download_speed": 70, "max_upload_speed": 30}
    params.update({day: day_text(cells) for day, cells in schedule.items()})
    params.update(changes)
    return {k: v for k, v in params.items() if v is not None}


class ScheduleTest(webapi.WebApiCase):

    def setUp(self):
        super().setUp()
        self.write(CONF, CONF_TEXT)
        self.write(SCHEDULE, "".join("1 " * 24 + "\n" for _ in DAYS))

    def write(self, path, text):
        with open(self.root.p(path), "w", encoding="utf-8") as f:
            f.write(text)

    def read(self, path):
        with open(self.root.p(path), "rb") as f:
            return f.read()

    def scheduler_set(self, params, post=False, user="admin"):
        return self.envelope(self.call("torrent-scheduler-set", user, params, post=post))

    def stored(self, user="admin"):
        reply = self.act("torrent-scheduler-get", user)
        self.assertTrue(reply.pop("success"), reply)
        return reply

    def test_schedule_read_back_equals_what_was_set(self):
        schedule = week()
        self.assertEqual(self.scheduler_set(set_params(schedule)), {"success": True})
        expected = {"enable_scheduler": 1, "max_download_speed": 70, "max_upload_speed": 30}
        expected.update(schedule)
        self.assertEqual(self.stored(), expected)
        # Only the schedule's keys of the conf file change; everything else is kept as it was.
        changed = (CONF_TEXT.replace("EnableSchedule = 0", "EnableSchedule = TRUE")
                   .replace("ScheduleDownSpeed = 50", "ScheduleDownSpeed = 70")
                   .replace("ScheduleUpSpeed = 50", "ScheduleUpSpeed = 30"))
        self.assertEqual(self.read(CONF).decode(), changed)

    def test_hours_a_day_leaves_out_are_off(self):
        cases = [  # (day text, the day's 24 hours read back)
            ("2,1", [2, 1] + [0] * 22),
            ("", [0] * 24),
            (" 2 , 2 ", [2, 2] + [0] * 22),
            (day_text([2] * 24 + [1, 1]), [2] * 24),  # cells past the last hour are not hours
        ]
        for text, hours in cases:
            with self.subTest(text=text):
                schedule = week()
                reply = self.scheduler_set(set_params(schedule, wed=text))
                self.assertEqual(reply, {"success": True})
                self.assertEqual(self.stored()["wed"], hours)

    def test_refused_requests_write_nothing(self):
        cases = [  # (changed parameters, error code, error message)
            ({"thu": None}, 5303, "thu"),
            ({"sun": None, "sat": None}, 5303, "sun"),
            ({"enable_scheduler": None}, 5303, "enable_scheduler"),
            ({"max_upload_speed": "fast"}, 5303, "max_upload_speed"),
            ({"mon": "1,a,2"}, 5302, "mon"),
            ({"mon": "1,3"}, 5302, "mon"),
            ({"tue": "-1"}, 5302, "tue"),
            ({"tue": "1.5"}, 5302, "tue"),
            ({"fri": "true,1"}, 5302, "fri"),
            ({"fri": '"1",1'}, 5302, "fri"),
            ({"fri": "null"}, 5302, "fri"),
            ({"fri": "[1]"}, 5302, "fri"),
            ({"sat": "1],[2"}, 5302, "sat"),
            ({"sat": "1]"}, 5302, "sat"),
            ({"sat": "1,,2"}, 5302, "sat"),
            ({"sat": "99999999999999999999"}, 5302, "sat"),
            ({"sun": "0," * 40000 + "x"}, 5302, "sun"),
        ]
        for changes, code, message in cases:
            with self.subTest(changes={k: (v or "")[:20] for k, v in changes.items()}):
                before = (self.read(CONF), self.read(SCHEDULE))
                reply = self.scheduler_set(set_params(week(), **changes), post=True)
                self.assertEqual(reply, {"success": False, "error_code": code,
                                         "error_msg": message})
                self.assertEqual((self.read(CONF), self.read(SCHEDULE)), before)

    def test_only_an_administrator_sets_the_schedule(self):
        # The schedule stops and starts every user's torrents: bob may read it, not set it.
        before = (self.read(CONF), self.read(SCHEDULE))
        shown = self.stored("bob")
        self.assertEqual(shown, self.stored())
        for post in (False, True):
            with self.subTest(post=post):
                reply = self.scheduler_set(set_params(week()), post=post, user="bob")
                self.assertEqual(reply, {"success": False, "error_code": 5000})
                self.assertEqual((self.read(CONF), self.read(SCHEDULE)), before)
        self.assertEqual(self.stored("bob"), shown)

    def test_a_long_day_text_is_read_whole(self):
        # Far more than any fixed buffer would hold: the first 24 cells are the day.
        text = day_text([2] * 24) + ",0" * 40000
        self.assertEqual(self.scheduler_set(set_params(week(), sun=text), post=True),
                         {"success": True})
        self.assertEqual(self.stored()["sun"], [2] * 24)


if __name__ == "__main__":
    webapi.run_isolated()
