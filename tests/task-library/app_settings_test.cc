// The app's settings files: tvk.conf, the schedule and the extraction settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "libcorvex/variant-interface.h"
#include "nas/share.h"
#include "task-library/app-settings.h"
#include "tests/nas/child.h"
#include "tests/task-library/task-root.h"

namespace {

const char kConf[] = DEREV_CONF_FILE;

// The app's section sits between two foreign ones and carries a comment and a key the struct has
// no field for, so a rewrite that drops or moves foreign text can be caught. The flags are spelled
// TRUE, 1, FALSE and yes on purpose: the reader has to accept each spelling.
const char kFullConf[] =
    "# app settings\n"
    "[Other]\n"
    "Keep = me\n"
    "[Pelloran]\n"
    "BtPort = 51413\n"
    "BtRpcPort = 9999\n"
    "EnableAutoRemove = TRUE\n"
    "EnableSchedule = 1\n"
    "EnableGuide = FALSE\n"
    "EnableHttpFtpSpeedLimit = yes\n"
    "HttpFtpSpeedLimit = 300\n"
    "ScheduleDownSpeed = 40\n"
    "ScheduleUpSpeed = 20\n"
    "Extra = kept too\n"
    "[Last]\n"
    "x = 1\n";

// googletest builds a new fixture object for each test, so each gets its own root member, laid out
// before the body runs.
class AppSettingsTest : public testing::Test {
protected:
    void SetUp() override { root.Layout(); }
    Task_Nas_Root root;
};

// Takes out the first match together with its line end. The search is not tied to the start of a
// line, so pass the whole line: "Port = 51413" would match inside "BtPort = 51413" and leave "Bt"
// behind. A line that is not found leaves the text whole, and the case would then test the full
// file.
std::string Without_Line(std::string text, const std::string& line) {
    const size_t at = text.find(line + "\n");
    if (at != std::string::npos)
        text.erase(at, line.size() + 1);
    return text;
}

TEST_F(AppSettingsTest, ReadsEveryKey) {
    root.Write(kConf, kFullConf);
    _T_DEREV_SETTING_ s{};
    ASSERT_EQ(Get_DEREV_Setting(&s), 0);
    EXPECT_EQ(s.bt_port, 51413);
    EXPECT_EQ(s.rpc_port, 9999);
    EXPECT_EQ(s.enable_auto_remove, 1);
    EXPECT_EQ(s.enable_schedule, 1);
    EXPECT_EQ(s.enable_guide, 0);
    EXPECT_EQ(s.enable_http_ftp_speed_limit, 1);
    EXPECT_EQ(s.http_ftp_speed_limit, 300);
    EXPECT_EQ(s.schedule_down_speed, 40);
    EXPECT_EQ(s.schedule_up_speed, 20);
    EXPECT_EQ(s.corvex_pid, -1);  // no torrent daemon
    EXPECT_EQ(Get_DEREV_Setting(nullptr), -22);
    EXPECT_EQ(Set_DEREV_Setting(nullptr), -22);
}

TEST_F(AppSettingsTest, MissingValues) {
    _T_DEREV_SETTING_ s{};
    // Preset to 7 so that the 0 expected below has to be written by the read; a field merely left
    // alone would show.
    s.enable_schedule = 7;
    // No EnableSchedule: schedule off, no failure.
    root.Write(kConf, Without_Line(kFullConf, "EnableSchedule = 1"));
    ASSERT_EQ(Get_DEREV_Setting(&s), 0);
    EXPECT_EQ(s.enable_schedule, 0);
    // Any other key missing fails the whole read, although the rest is there.
    root.Write(kConf, Without_Line(kFullConf, "BtRpcPort = 9999"));
    EXPECT_EQ(Get_DEREV_Setting(&s), -42);
    root.Write(kConf, Without_Line(kFullConf, "ScheduleUpSpeed = 20"));
    EXPECT_EQ(Get_DEREV_Setting(&s), -42);
    // The bad number decides the result: the other keys are missing here too, yet the answer is
    // -22 and not the -42 of a missing key.
    root.Write(kConf, "[Pelloran]\nBtPort = x\n");
    EXPECT_EQ(Get_DEREV_Setting(&s), -22);
    // A key counts only inside the app's own section, so a BtPort under [Other] gives the same -2
    // as having no file at all.
    root.Write(kConf, "[Other]\nBtPort = 1\n");
    EXPECT_EQ(Get_DEREV_Setting(&s), -2);
    unlink(root.Path(kConf).c_str());
    EXPECT_EQ(Get_DEREV_Setting(&s), -2);
    // Saving needs an existing file too: with none there, the setter answers -2.
    EXPECT_EQ(Set_DEREV_Setting(&s), -2);
}

TEST_F(AppSettingsTest, DownloadShareIsMadeWhenMissing) {
    // An empty share list takes away the download share, so the plain settings read below has to
    // create both the share entry and its folder.
    root.Write("/etc/nas/shares.json", R"({"shares": []})");
    root.Write(kConf, kFullConf);
    _T_DEREV_SETTING_ s{};
    ASSERT_EQ(Get_DEREV_Setting(&s), 0);
    EXPECT_EQ(Is_Share_Exist("Download"), 1);
    EXPECT_EQ(access(root.Path("/volume1/Download").c_str(), F_OK), 0);
}

TEST_F(AppSettingsTest, WriteKeepsEverythingElse) {
    root.Write(kConf, kFullConf);
    // The values differ from those in kFullConf, so a setter that wrote nothing could not pass.
    // corvex_pid is left out of the comparisons below, because a read reports the daemon's state:
    // ReadsEveryKey gets -1 with no daemon running.
    const _T_DEREV_SETTING_ want = {60000, 9998, 0, 0, 1, 0, 12, 77, 88, 1234};
    _T_DEREV_SETTING_ in = want;
    ASSERT_EQ(Set_DEREV_Setting(&in), 0);
    _T_DEREV_SETTING_ out{};
    ASSERT_EQ(Get_DEREV_Setting(&out), 0);
    EXPECT_EQ(out.bt_port, want.bt_port);
    EXPECT_EQ(out.rpc_port, want.rpc_port);
    EXPECT_EQ(out.enable_auto_remove, want.enable_auto_remove);
    EXPECT_EQ(out.enable_schedule, want.enable_schedule);
    EXPECT_EQ(out.enable_guide, want.enable_guide);
    EXPECT_EQ(out.enable_http_ftp_speed_limit, want.enable_http_ftp_speed_limit);
    EXPECT_EQ(out.http_ftp_speed_limit, want.http_ftp_speed_limit);
    EXPECT_EQ(out.schedule_down_speed, want.schedule_down_speed);
    EXPECT_EQ(out.schedule_up_speed, want.schedule_up_speed);
    const std::string text = root.Read(kConf);
    // Searching for a header together with the line after it also proves that the two stayed
    // adjacent. The BtPort entry pins the "key = value" spelling of a changed line.
    for (const char* kept : {"# app settings\n", "[Other]\nKeep = me\n", "Extra = kept too\n",
                             "[Last]\nx = 1\n", "BtPort = 60000\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
}

TEST_F(AppSettingsTest, RecoveryMakesWhatIsMissingAndStartsTheService) {
    root.Install_Init_Script();
    // The section exists but holds one key, so the read inside the check gives -42. Recovery then
    // replaces even the key that was there: BtPort goes from 1 to 55555.
    root.Write(kConf, "[Other]\nKeep = me\n[Pelloran]\nBtPort = 1\n");
    EXPECT_EQ(Check_DEREV_Status(), -42);  // the read's result; the defaults are written
    _T_DEREV_SETTING_ s{};
    ASSERT_EQ(Get_DEREV_Setting(&s), 0);
    EXPECT_EQ(s.bt_port, 55555);
    EXPECT_EQ(s.rpc_port, 9999);
    EXPECT_EQ(s.enable_guide, 1);
    EXPECT_EQ(s.schedule_down_speed, 50);
    EXPECT_EQ(s.schedule_up_speed, 50);
    EXPECT_GT(s.corvex_pid, 0);  // started through the init script
    EXPECT_NE(root.Read(kConf).find("[Other]\nKeep = me\n"), std::string::npos);
    // Running: a restart.
    unlink(root.Path(kConf).c_str());
    // The return value describes the state before the repair, so -2 goes together with a file that
    // reads well on the next line. The daemon is already up by now, hence "stop" and "start" are
    // added to the log.
    EXPECT_EQ(Check_DEREV_Status(), -2);
    EXPECT_EQ(Get_DEREV_Setting(&s), 0);
    EXPECT_EQ(root.Read("/tmp/standin/init.log"), "start\nstop\nstart\n");
    EXPECT_EQ(Check_DEREV_Status(), 0);  // nothing to recover
    EXPECT_EQ(root.Read("/tmp/standin/init.log"), "start\nstop\nstart\n");
    // A file without the section gets it, after the sections it has.
    root.Write(kConf, "[Other]\nKeep = me\n");
    EXPECT_EQ(Check_DEREV_Status(), -2);
    EXPECT_EQ(Get_DEREV_Setting(&s), 0);
    // rfind with position 0 can match only at the very start, which makes this a prefix test: the
    // new section follows directly after the old text.
    EXPECT_EQ(root.Read(kConf).rfind("[Other]\nKeep = me\n[Pelloran]\n", 0), 0u)
        << root.Read(kConf);
}

// Owns the rows a getter allocates and releases them when a test leaves early through an ASSERT;
// rows may still be null at that point. A copy would release the same rows twice, so pass it by
// reference.
struct Schedule {
    int** rows = nullptr;
    ~Schedule() { Release_Scheduler_Setting(rows); }
};

// An ASSERT here leaves this helper only. The calling test goes on after a failure, even when rows
// is null.
void Expect_All_Ones(const Schedule& s) {
    ASSERT_NE(s.rows, nullptr);
    for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d)
        for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
            ASSERT_EQ(s.rows[d][h], 1) << d << " " << h;
}

TEST_F(AppSettingsTest, ScheduleRoundTripsExactly) {
    Schedule in;
    ASSERT_EQ(Get_Scheduler_Setting(&in.rows), 0);
    Expect_All_Ones(in);  // no file
    // Gives cells of 0 to 2 in a pattern that changes from day to day, so swapped or shifted cells
    // show up. Day 0 begins 0 1 2; on day 1, hour 1 has 25 % 3 = 1 and so becomes (1 + 1) % 3 = 2,
    // and that day begins 0 2 0.
    for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d)
        for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
            in.rows[d][h] = (d * 24 + h) % 3 == 0 ? 0 : (d + h) % 3;
    // The last cell gets a sign and two digits, so a parser that takes one digit per cell fails at
    // the very end of the file.
    in.rows[6][23] = -12;
    std::string expected;
    for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d) {
        // Every number is followed by a space, the last of a line included, and the comparison
        // below is byte for byte.
        for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
            expected += std::to_string(in.rows[d][h]) + " ";
        expected += "\n";
    }
    ASSERT_EQ(Set_Scheduler_Setting(in.rows), 0);
    EXPECT_EQ(root.Read(DEREV_SCHEDULER_FILE), expected);
    Schedule out;
    ASSERT_EQ(Get_Scheduler_Setting(&out.rows), 0);
    for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d)
        for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
            EXPECT_EQ(out.rows[d][h], in.rows[d][h]);
    EXPECT_EQ(Set_Scheduler_Setting(nullptr), -22);
}

TEST_F(AppSettingsTest, ShortOrBrokenScheduleReadsAsMissing) {
    // The cells are 2 because the fallback is 1: a reader that kept part of a broken file would
    // leave 2s among the ones.
    std::string line;
    for (int h = 0; h < 24; ++h)
        line += "2 ";
    line += "\n";
    std::string seven;
    for (int d = 0; d < 7; ++d)
        seven += line;
    // Each case breaks one rule of seven lines with 24 numbers. Cutting four bytes removes the
    // last "2" with the spaces around it and the line end, leaving 23 cells in the last line.
    const std::string broken[] = {
        "",
        line + line + line,                                     // three days only
        seven.substr(0, seven.size() - 4),                      // cut inside the last line
        std::string("x ") + seven.substr(2),                    // not a number
        seven.substr(0, 2) + "99999999999 " + seven.substr(2),  // out of range, 25 cells
    };
    for (const std::string& text : broken) {
        root.Write(DEREV_SCHEDULER_FILE, text);
        Schedule s;
        // A broken file is no error to the caller: the result is 0, the same as for a file that
        // does not exist.
        ASSERT_EQ(Get_Scheduler_Setting(&s.rows), 0);
        Expect_All_Ones(s);
    }
    // Without the final line end, the seven lines are complete.
    root.Write(DEREV_SCHEDULER_FILE, seven.substr(0, seven.size() - 1));
    Schedule s;
    ASSERT_EQ(Get_Scheduler_Setting(&s.rows), 0);
    EXPECT_EQ(s.rows[6][23], 2);
}

// A writer killed at any moment leaves the old or the new file, and readers never see a torn
// one meanwhile.
TEST_F(AppSettingsTest, KilledRewriteLeavesOldOrNewFile) {
    root.Write(kConf, kFullConf);
    // The files are not reset between rounds, so each writer starts from whatever the killed one
    // before it left. The number of reads grows from 10 to 29, which moves the moment of the kill.
    for (int round = 0; round < 20; ++round) {
        const pid_t writer = Start_Child([] {
            Schedule sched;
            if (Get_Scheduler_Setting(&sched.rows) != 0)
                return 1;
            // The loop has no normal end; the child returns 1, 2 or 3 only when a call fails. Even
            // passes write port 2222 and cells of 2, odd passes port 1111 and cells of 0.
            for (int i = 0;; ++i) {
                _T_DEREV_SETTING_ s = {i % 2 ? 1111 : 2222, 9999, 0, 0, 1, 0, 0, 50, 50, -1};
                if (Set_DEREV_Setting(&s) != 0)
                    return 2;
                for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d)
                    for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
                        sched.rows[d][h] = i % 2 ? 0 : 2;
                if (Set_Scheduler_Setting(sched.rows) != 0)
                    return 3;
            }
        });
        for (int reads = 0; reads < 10 + round; ++reads) {
            _T_DEREV_SETTING_ s{};
            ASSERT_EQ(Get_DEREV_Setting(&s), 0);
            // 51413 is valid as well, since a read may come before the first writer's first save.
            ASSERT_TRUE(s.bt_port == 1111 || s.bt_port == 2222 || s.bt_port == 51413);
        }
        kill(writer, SIGKILL);
        // Waiting for the child before the final checks means that no writer is left to change the
        // files under them.
        EXPECT_EQ(Wait_Child(writer), -1);
        _T_DEREV_SETTING_ s{};
        ASSERT_EQ(Get_DEREV_Setting(&s), 0);
        EXPECT_TRUE(s.bt_port == 1111 || s.bt_port == 2222 || s.bt_port == 51413);
        EXPECT_NE(root.Read(kConf).find("[Last]\nx = 1\n"), std::string::npos);
        Schedule sched;
        ASSERT_EQ(Get_Scheduler_Setting(&sched.rows), 0);
        // Each save fills the whole table with one value, and before the first save the table
        // reads as all ones. Two different values in one table would therefore be a mix of two
        // saves.
        const int first = sched.rows[0][0];
        for (int d = 0; d < DEREV_SCHEDULE_DAYS; ++d)
            for (int h = 0; h < DEREV_SCHEDULE_HOURS; ++h)
                ASSERT_EQ(sched.rows[d][h], first);
    }
}

TEST_F(AppSettingsTest, ExtractionSettings) {
    // A new user with nothing given: "", false, false.
    ASSERT_EQ(Set_DEREV_Extract_Setting("alice", nullptr, -1, -1), 0);
    {
        Benc_Reply b;
        ASSERT_EQ(Get_DEREV_Extract_Setting(&b.dict, "alice"), 0);
        EXPECT_EQ(b.Flag("success"), 1);
        EXPECT_EQ(b.Str("passwords"), "");
        EXPECT_EQ(b.Flag("enable_auto_extract"), 0);
        EXPECT_EQ(b.Flag("enable_auto_remove_after_complete"), 0);
    }
    // A null text or a -1 flag means "leave as it is": alice gets passwords and extraction here,
    // while her remove flag stays 0 from the first save.
    ASSERT_EQ(Set_DEREV_Extract_Setting("alice", "p1\np2", 1, -1), 0);
    ASSERT_EQ(Set_DEREV_Extract_Setting("bob", "b", -1, 1), 0);
    ASSERT_EQ(Set_DEREV_Extract_Setting("alice", nullptr, -1, -1), 0);  // changes nothing
    {
        Benc_Reply b;
        ASSERT_EQ(Get_DEREV_Extract_Setting(&b.dict, "alice"), 0);
        EXPECT_EQ(b.Str("passwords"), "p1\np2");
        EXPECT_EQ(b.Flag("enable_auto_extract"), 1);
        EXPECT_EQ(b.Flag("enable_auto_remove_after_complete"), 0);
    }
    char buf[8];
    EXPECT_EQ(DEREV_Get_Extract_Setting_Conf_Value_Str("passwords", "alice", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "p1\np2");
    // The text needs 6 bytes with its terminator, so it fits the 8-byte buffer above. With room
    // for 3 the call fails and does not hand out a shortened password list.
    EXPECT_EQ(DEREV_Get_Extract_Setting_Conf_Value_Str("passwords", "alice", buf, 3), -61);
    int v = -1;
    EXPECT_EQ(
        DEREV_Get_Extract_Setting_Conf_Value_Int("enable_auto_remove_after_complete", "bob", &v),
        0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(DEREV_Get_Extract_Setting_Conf_Value_Int("nope", "bob", &v), -61);
    // Asking for a text value as a number gives the same -61 as an unknown key.
    EXPECT_EQ(DEREV_Get_Extract_Setting_Conf_Value_Int("passwords", "bob", &v), -61);
    Benc_Reply none;
    // Reading does not create a user, whereas the first save for alice did.
    EXPECT_EQ(Get_DEREV_Extract_Setting(&none.dict, "carol"), -61);
    EXPECT_EQ(Set_DEREV_Extract_Setting(nullptr, "x", 1, 1), -22);
    // The file holds archive passwords: one found readable by all is the owner's alone after
    // its next save.
    const std::string file = root.Path(DEREV_EXTRACT_SETTING_FILE);
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    // The mask drops the file type bits from st_mode and keeps the permissions and the special
    // bits.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, chmod(file.c_str(), 0644));
    ASSERT_EQ(Set_DEREV_Extract_Setting("bob", "b2", -1, -1), 0);
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // A file that does not parse is not overwritten.
    root.Write(DEREV_EXTRACT_SETTING_FILE, "{broken");
    EXPECT_EQ(Set_DEREV_Extract_Setting("alice", "x", 1, 1), -61);
    EXPECT_EQ(root.Read(DEREV_EXTRACT_SETTING_FILE), "{broken");
}

TEST_F(AppSettingsTest, ExtractionSettingsOfOlderInstallations) {
    // With no extraction file of its own present, the getter falls back to this one. One flag is a
    // number and the other a JSON true, and both have to read as 1.
    root.Write("/usr/local/Vantorium/pelloran/etc/tvk_user.json",
               R"({"alice": {"download-dir": "/Download", "passwords": "old",
                   "enable_auto_extract": 1, "enable_auto_remove_after_complete": true}})");
    Benc_Reply b;
    ASSERT_EQ(Get_DEREV_Extract_Setting(&b.dict, "alice"), 0);
    EXPECT_EQ(b.Str("passwords"), "old");
    EXPECT_EQ(b.Flag("enable_auto_extract"), 1);
    EXPECT_EQ(b.Flag("enable_auto_remove_after_complete"), 1);
    Benc_Reply none;
    EXPECT_EQ(Get_DEREV_Extract_Setting(&none.dict, "bob"), -61);
    // The fallback only reads: it neither creates the new file nor removes the old one.
    EXPECT_EQ(DEREV_Check_File_Exists(DEREV_EXTRACT_SETTING_FILE), 0);
    EXPECT_EQ(DEREV_Check_File_Exists("/usr/local/Vantorium/pelloran/etc/tvk_user.json"), 1);
}

}  // namespace
