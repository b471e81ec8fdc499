/*
 * Checks the text of the setup screen in English and Russian, from single phrases up to the whole
 * Screen. line gives a component's status and kind, using elapsed for the running time, and note
 * explains a problem and the next try. Build combines these for the components and picks the
 * subtitle and the browser button from the state of the program window and the agent.
 * readComponents supplies the records from components.json. The current time is passed in as an
 * argument, so the results do not depend on the clock.
 */
#include "compstate/screen.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/files.h"

namespace dorv::compstate {
namespace {

// Fixed current time in seconds. Times in the tables are offsets from it, so kNow - 125 means 125
// seconds ago and kNow + 150 means in 150 seconds.
constexpr int64_t kNow = 1'700'000'000;

TEST(ScreenLine, ReadsEachRecordInBothLanguages) {
  struct Case {
    std::string name;
    // Whether the component has a record at all; when false, the stamp comparison decides the
    // status instead of the record.
    bool found;
    // Stamp of the last finished pass, compared with the current stamp, which is "s1" throughout
    // this test.
    std::string checked;
    CompState record;
    std::string english, russian;
    // Groups the statuses independently of language: 0 waiting, 1 in progress, 2 done, 3 restart
    // needed, 4 a problem.
    int kind;
  };
  // A component without a record counts as done only if the finished pass carries the current
  // stamp: "s1" gives Done, while "s0" or no stamp gives Waiting. A record with default fields
  // means it works. A broken component with zero tries still shows Waiting, because setup has not
  // been attempted and there is no failure to report yet.
  for (const Case& tc : std::vector<Case>{
           {"not in the file yet", false, "", {}, "Waiting", "Ожидает", 0},
           {"not in a finished pass", false, "s1", {}, "Done", "Готово", 2},
           {"not in an older pass", false, "s0", {}, "Waiting", "Ожидает", 0},
           {"works", true, "", {}, "Done", "Готово", 2},
           {"pending", true, "", {.pend = true}, "Waiting", "Ожидает", 0},
           {"broken, no try yet", true, "", {.state = "broken", .tries = 0}, "Waiting", "Ожидает", 0},
           {"downloading", true, "", {.state = "installing", .stage = "download", .since = kNow - 3},
            "Downloading… · 3 s", "Скачивается… · 3 с", 1},
           {"USB warning", true, "", {.state = "installing", .stage = "warn", .since = kNow - 125},
            "USB reconnects in a moment · 2 min 5 s", "USB сейчас переподключится · 2 мин 5 с", 1},
           {"installing", true, "", {.state = "installing", .stage = "install", .since = kNow - 2}, "Installing…",
            "Устанавливается…", 1},
           {"restart", true, "", {.state = "reboot_required"}, "Restart needed", "Нужна перезагрузка", 3},
           {"damaged", true, "", {.state = "damaged"}, "Files changed", "Файлы изменены", 4},
           {"foreign", true, "", {.state = "foreign"}, "Another version", "Другая версия", 4},
           {"failed", true, "", {.state = "failed", .tries = 3}, "Did not work", "Не получилось", 4},
       }) {
    // The kind must come out the same in both languages; only the words may differ.
    for (bool russian : {false, true}) {
      auto [status, kind] = line(tc.found, "s1", tc.checked, {}, russian, tc.record, kNow);
      EXPECT_EQ(status, russian ? tc.russian : tc.english) << tc.name;
      EXPECT_EQ(kind, tc.kind) << tc.name;
    }
  }
}

TEST(ScreenElapsed, CountsFromTheThirdSecond) {
  struct Case {
    int64_t since;
    std::string english, russian;
  };
  // Covers the edges. A start of 0 means no time is known and gives no suffix, as does a start in
  // the future. Two seconds is still too short to show, three is shown. Seconds alone run up to
  // 59; from 60 on, minutes appear with the seconds even when those are 0. So 125 seconds becomes
  // 2 min 5 s.
  for (const Case& tc : std::vector<Case>{{0, "", ""},
                                          {kNow - 2, "", ""},
                                          {kNow - 3, " · 3 s", " · 3 с"},
                                          {kNow - 59, " · 59 s", " · 59 с"},
                                          {kNow - 60, " · 1 min 0 s", " · 1 мин 0 с"},
                                          {kNow - 125, " · 2 min 5 s", " · 2 мин 5 с"},
                                          {kNow + 30, "", ""}}) {
    EXPECT_EQ(elapsed(tc.since, false, kNow), tc.english) << tc.since;
    EXPECT_EQ(elapsed(tc.since, true, kNow), tc.russian) << tc.since;
  }
}

TEST(ScreenNote, ExplainsProblemsAndTheNextTry) {
  struct Case {
    // The component matters as well as the record: the same state can give a different note, or
    // none, for another key.
    std::string key;
    CompState record;
    std::string english, russian;
  };
  // The wait is the remaining seconds divided by 60 with the fraction cut off, plus one: 150 gives
  // 2 + 1 = 3 min and 30 gives 0 + 1 = 1 min. At 90 seconds late it is -1 + 1 = 0, so the text
  // says the try comes now, as it does when no next time is set. The start of the error text
  // selects the wording for download and unpacking problems; other errors get a general sentence
  // that depends on the component. A failed record has no timed retry and points to the next
  // restart.
  for (const Case& tc : std::vector<Case>{
           {"importer", {}, "", ""},
           {"importer", {.state = "broken", .error = "USBIP_MISSING", .tries = 0}, "", ""},
           {"importer", {.state = "broken", .error = "PACKAGE_DOWNLOAD: HTTP 404", .tries = 1, .next = kNow + 150},
            "could not download the setup files. Check the internet connection. Next try in 3 min.",
            "не удалось скачать файлы установки. Проверьте подключение к интернету. Следующая попытка через 3 мин."},
           {"importer", {.state = "broken", .error = "PACKAGE_UNZIP: bad path ../x", .tries = 2, .next = kNow + 30},
            "the setup files are damaged. Next try in 1 min.", "файлы установки повреждены. Следующая попытка через 1 мин."},
           // Less than a minute late still truncates to 0 minutes.
           {"exporter", {.state = "broken", .error = "msiexec /i: exit status 1603", .tries = 1, .next = kNow - 30},
            "the driver setup did not work. Next try in 1 min.", "установка драйвера не удалась. Следующая попытка через 1 мин."},
           {"exporter", {.state = "broken", .error = "x", .tries = 1, .next = kNow - 90},
            "the driver setup did not work. Trying again now.", "установка драйвера не удалась. Сейчас будет ещё одна попытка."},
           {"exporter", {.state = "broken", .error = "x", .tries = 1}, "the driver setup did not work. Trying again now.",
            "установка драйвера не удалась. Сейчас будет ещё одна попытка."},
           {"webview", {.state = "failed", .error = "exit status 1", .tries = 3},
            "setup did not work. The usual cause is no internet access. The next try comes after a restart of the "
            "computer.",
            "установка не удалась. Чаще всего причина — нет доступа в интернет. Следующая попытка — после перезагрузки "
            "компьютера."},
           {"exporter", {.state = "damaged"},
            "the driver's files were changed. You can put them back in the program's settings.",
            "файлы драйвера изменены. Поставить их заново можно в настройках программы."},
           {"exporter", {.state = "foreign"},
            "another version of the driver is installed and does not answer. Linkvane leaves it alone: you can "
            "replace it in the program's settings.",
            "стоит другая версия драйвера, и она не отвечает. Linkvane её не трогает: заменить её можно в настройках "
            "программы."},
           {"importer", {.state = "reboot_required"}, "restart the computer when convenient.",
            "перезагрузите компьютер, когда будет удобно."},
           {"webview", {.state = "reboot_required"}, "", ""},
           {"importer", {.state = "installing"}, "", ""},
       }) {
    // Notes start in lower case because Build puts the component's title and a colon in front of
    // them.
    EXPECT_EQ(note(tc.key, false, kNow, tc.record), tc.english) << tc.key << " " << tc.record.state;
    EXPECT_EQ(note(tc.key, true, kNow, tc.record), tc.russian) << tc.key << " " << tc.record.state;
  }
}

TEST(ScreenBuild, PutsTheComponentsOnTheScreen) {
  // The webview record is empty, which counts as working. The other two cover a component in
  // progress, which gets no note, and one that needs a restart, which does.
  const Components components{
      {"webview", {}},
      {"exporter", {.state = "installing", .stage = "download", .since = kNow - 10}},
      {"importer", {.state = "reboot_required"}},
  };
  // The lines follow the order program window, sharing, receiving. Only the component with
  // something to explain adds a note, prefixed with its title.
  EXPECT_EQ(Build("s1", "", components, true, false, kNow),
            (Screen{.title = "Setting up Linkvane",
                    .sub = "This usually takes 2–3 minutes. The window opens by itself.",
                    .lines = {{"Program window", "Done", 2},
                              {"Device sharing", "Downloading… · 10 s", 1},
                              {"Device receiving", "Restart needed", 3}},
                    .notes = {"Device receiving: restart the computer when convenient."}}));
  // Same input with the language flag set: titles, statuses and notes must all change together,
  // while the kinds stay equal.
  EXPECT_EQ(Build("s1", "", components, true, true, kNow),
            (Screen{.title = "Подготовка Linkvane",
                    .sub = "Обычно это занимает 2–3 минуты. Окно откроется само.",
                    .lines = {{"Окно программы", "Готово", 2},
                              {"Раздача устройств", "Скачивается… · 10 с", 1},
                              {"Приём устройств", "Нужна перезагрузка", 3}},
                    .notes = {"Приём устройств: перезагрузите компьютер, когда будет удобно."}}));
}

TEST(ScreenBuild, TellsWhatToDoWhenThingsGoWrong) {
  struct Case {
    std::string name;
    Components components;
    // False when the agent is not running; its advice then replaces the notes of the components.
    bool agentOk;
    Screen want;
  };
  // Shared by the cases below; the usual subtitle appears only where nothing is wrong with the
  // window and it is not late.
  const std::string title = "Setting up Linkvane", usual = "This usually takes 2–3 minutes. The window opens by itself.";
  // With the agent stopped, a failed exporter falls back to Waiting, and a component that is off
  // gets no line at all. The browser button appears in the three cases where the window cannot
  // open: stopped agent, webview awaiting a restart, webview failed. A slow download does not
  // offer it, since the window will still open. The slow text needs more than ten minutes: 601
  // seconds triggers it, exactly 600 does not. A webview restart is explained in the subtitle,
  // which is why its note stays empty.
  for (const Case& tc : std::vector<Case>{
           {"agent stopped",
            {{"webview", {}}, {"exporter", {.state = "failed", .tries = 3}}, {"importer", {.state = "off"}}},
            false,
            {.title = title,
             .sub = "Linkvane is not running on this computer.",
             .lines = {{"Program window", "Done", 2}, {"Device sharing", "Waiting", 0}},
             .notes = {"Restart the computer. If that does not help, install the program again."},
             .browser = "Open in the browser"}},
           {"webview waits for a restart",
            {{"webview", {.state = "reboot_required"}}},
            true,
            {.title = title,
             .sub = "Restart the computer and open Linkvane again.",
             .lines = {{"Program window", "Restart needed", 3}, {"Device sharing", "Waiting", 0},
                       {"Device receiving", "Waiting", 0}},
             .browser = "Open in the browser"}},
           {"webview failed",
            {{"webview", {.state = "failed", .error = "PACKAGE_DOWNLOAD: HTTP 503", .tries = 3}}},
            true,
            {.title = title,
             .sub = "The program window cannot open yet. You can use the browser.",
             .lines = {{"Program window", "Did not work", 4}, {"Device sharing", "Waiting", 0},
                       {"Device receiving", "Waiting", 0}},
             .notes = {"Program window: could not download the setup files. Check the internet connection. The next "
                       "try comes after a restart of the computer."},
             .browser = "Open in the browser"}},
           {"webview slow",
            {{"webview", {.state = "installing", .stage = "download", .since = kNow - 601}}},
            true,
            {.title = title,
             .sub = "Taking longer than usual: the connection seems slow. The window opens by itself.",
             .lines = {{"Program window", "Downloading… · 10 min 1 s", 1}, {"Device sharing", "Waiting", 0},
                       {"Device receiving", "Waiting", 0}}}},
           {"webview at ten minutes",
            {{"webview", {.state = "installing", .stage = "download", .since = kNow - 600}}},
            true,
            {.title = title,
             .sub = usual,
             .lines = {{"Program window", "Downloading… · 10 min 0 s", 1}, {"Device sharing", "Waiting", 0},
                       {"Device receiving", "Waiting", 0}}}},
       }) {
    // The checked stamp is left empty, so components missing from the input show as Waiting and
    // not as Done.
    EXPECT_EQ(Build("s1", "", tc.components, tc.agentOk, false, kNow), tc.want) << tc.name;
  }
}

TEST(ReadComponents, ParsesTheDataFoldersFile) {
  // The random suffix keeps runs that share the temporary folder from reading each other's file.
  const auto dir = std::filesystem::temp_directory_path() / ("dorv-screen-" + randomHex(4));
  std::filesystem::create_directories(dir);
  // A missing file is a normal state that yields no components, so this check has to run before
  // the file is written.
  EXPECT_EQ(readComponents(dir.string()).components.size(), 0u) << "no file: nothing";
  // writeAtomic returns an error value that tests true on failure, so false means the file was
  // written. The test stops here otherwise, since the checks below need its content.
  ASSERT_FALSE(writeAtomic((dir / "components.json").string(),
                           R"({"stamp": "s1", "checked": "s1", "components": {"importer": {"state": "foreign"}}})"));
  Parsed parsed = readComponents(dir.string());
  EXPECT_EQ(parsed.stamp, "s1");
  // Fields absent from the JSON, such as the error or the number of tries, do not keep the record
  // from being read.
  EXPECT_EQ(parsed.components["importer"].state, "foreign");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dorv::compstate
