// The window program's pure parts: its command line and restart arguments, the status it shows
// and the toasts it makes.

#include <gtest/gtest.h>

#include "app/tray/tray_options.h"
#include "app/tray/tray_status.h"

namespace dorv::tray {
namespace {

using Args = std::vector<std::string>;

TEST(TrayOptions, TakeOneOrTwoDashesAndValuesApartOrAfterAnEqualsSign) {
  // The five options mix both dash styles with both ways of giving a value: "-after", "12" takes
  // the next argument, while "--replace=34" carries its own.
  auto o = parseTrayOptions({"--tray", "-after", "12", "--replace=34", "-site=https://s.example", "--page", "x"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->tray);
  EXPECT_EQ(o->after, 12u);
  EXPECT_EQ(o->replace, 34u);
  EXPECT_EQ(o->site, "https://s.example");
  EXPECT_EQ(o->page, "x");
  auto defaults = parseTrayOptions({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->site, "https://link.linkvane.com");
  EXPECT_FALSE(defaults->tray);
  // Refused are a value that is no number, a negative one and an unknown option. Each row needs at
  // least one argument, as the first one labels a failure.
  for (const Args& bad : {Args{"--after", "x"}, Args{"--replace=-1"}, Args{"--nope"}}) {
    EXPECT_FALSE(parseTrayOptions(bad)) << bad[0];
  }
}

TEST(TrayOptions, RestartArgumentsDropTheRestartOptionsAndKeepTheRest) {
  struct Case {
    Args given;
    bool windowOpen;
    Args want;
  };
  // The new "--after 99" comes first, and an old --after or --replace goes together with its
  // value, whether that is a separate argument or follows an equals sign. Any form of --tray goes
  // too, and a plain one is put at the end only when no window is open: "--tray=false" with the
  // window closed still gives "--tray". Arguments the restart doesn't know, such as "-x", a lone
  // "-" or "page", keep their order.
  const Case cases[] = {
      {{"--tray", "--replace", "1234", "-x"}, false, {"--after", "99", "-x", "--tray"}},
      {{"--tray", "--replace", "1234", "-x"}, true, {"--after", "99", "-x"}},
      {{"--after=5", "--site", "https://a"}, true, {"--after", "99", "--site", "https://a"}},
      {{"-after", "5", "-", "page"}, true, {"--after", "99", "-", "page"}},
      {{"--tray=false", "--replace=7"}, false, {"--after", "99", "--tray"}},
  };
  for (const auto& c : cases) EXPECT_EQ(restartArgs(c.given, 99, c.windowOpen), c.want) << c.given[0];
}

// Fills in only the state, so a test that needs a stage sets it afterwards. A name given twice
// keeps its last state.
compstate::Components components(std::initializer_list<std::pair<std::string, std::string>> states) {
  compstate::Components out;
  for (const auto& [name, state] : states) out[name].state = state;
  return out;
}

TEST(TrayStatus, TheWorstComponentStateLeads) {
  struct Case {
    compstate::Components given;
    std::string want;
  };
  // "off" and an empty state count as nothing to report. The other rows put the worse state once
  // second and once first, so neither the first nor the last component can win by its place.
  const Case cases[] = {
      {{}, ""},
      {components({{"a", "off"}, {"b", ""}}), ""},
      {components({{"a", "installing"}, {"b", "reboot_required"}}), "reboot_required"},
      {components({{"a", "foreign"}, {"b", "installing"}}), "foreign"},
      {components({{"a", "broken"}, {"b", "damaged"}}), "damaged"},
  };
  for (const auto& c : cases) EXPECT_EQ(compSummary(c.given), c.want);
  // Of equal rank, either may lead; only "failed" greys the icon.
  const std::string either = compSummary(components({{"a", "damaged"}, {"b", "failed"}}));
  EXPECT_TRUE(either == "damaged" || either == "failed") << either;
  EXPECT_TRUE(statusView("running", "damaged").activeIcon);
  EXPECT_FALSE(statusView("running", "failed").activeIcon);
}

TEST(TrayStatus, LinesAndTooltipForEachAgentAndComponentState) {
  struct Case {
    std::string agent, summary;
    std::string title, tooltip;
    // No value means there is no components line to show, which differs from a line with an empty
    // title.
    std::optional<std::string> components;
    bool active;
  };
  // An install in progress changes the components line but not the tooltip, while a needed reboot
  // or an error is added to the tooltip as well. The last row shows that a running agent alone
  // doesn't make the icon active.
  const Case cases[] = {
      {"running", "", "Агент: работает", "Linkvane — агент работает", std::nullopt, true},
      {"stopped", "installing", "Агент: остановлен", "Linkvane — агент остановлен", "Компоненты: устанавливаются…", false},
      {"missing", "reboot_required", "Агент: не установлен", "Linkvane — агент не установлен, нужна перезагрузка",
       "Перезагрузите компьютер, чтобы завершить установку", false},
      {"unknown", "broken", "Агент: недоступен", "Linkvane — агент недоступен, ошибка компонентов",
       "Компоненты: ошибка — открыть", false},
      {"running", "failed", "Агент: работает", "Linkvane — агент работает, ошибка компонентов",
       "Компоненты: ошибка — открыть", false},
  };
  for (const auto& c : cases) {
    const StatusView v = statusView(c.agent, c.summary);
    EXPECT_EQ(v.statusTitle, c.title);
    EXPECT_EQ(v.tooltip, c.tooltip);
    EXPECT_EQ(v.componentsTitle, c.components);
    EXPECT_EQ(v.activeIcon, c.active) << c.agent << " " << c.summary;
  }
}

TEST(TrayStatus, RequestsReadWithoutLetterCaseAndMakeTheirToasts) {
  // The kind "files_open" selects the warning about open files, where the device gives the title
  // and SECS the "30 с" in the body.
  auto files = requestToast(parseRequest(R"({"ID":"r1","Kind":"files_open","Device":"Флешка","SECS":30})"));
  ASSERT_TRUE(files);
  EXPECT_EQ(files->title, "«Флешка» забирают");
  EXPECT_EQ(files->body,
            "На нём открыты файлы. Сохраните их: через 30 с устройство отключится, несохранённое в программах пропадёт.");
  // Without a kind the request is somebody asking for the device: the asking computer goes into
  // the title and the device into the body.
  auto asks = requestToast(parseRequest(R"({"id":"r2","from":"PC-B","device":"Webcam"})"));
  ASSERT_TRUE(asks);
  EXPECT_EQ(asks->title, "«PC-B» просит устройство");
  EXPECT_EQ(asks->body, "«Webcam» сейчас подключено к этому компьютеру. Откройте Linkvane, чтобы разрешить.");
  // Empty text, text that isn't JSON, an id of the wrong type and a missing id all end the same
  // way, with no toast and no failure to handle.
  for (const char* none : {"", "not json", R"({"id":5})", R"({"from":"PC-B"})"}) {
    EXPECT_FALSE(requestToast(parseRequest(none))) << none;
  }
}

TEST(TrayStatus, ToastXmlEscapesTextsAndLineEnds) {
  // The line break has to become a character reference, and quotes are escaped although they stand
  // in element text.
  EXPECT_EQ(toastXml({"a<b & \"c\"", "line\nnext"}),
            "<toast><visual><binding template=\"ToastGeneric\"><text>a&lt;b &amp; &quot;c&quot;</text>"
            "<text>line&#10;next</text></binding></visual></toast>");
}

TEST(TrayStatus, TheUsbWarningIsAnInstallAtItsWarnStage) {
  compstate::Components c = components({{"exporter", "installing"}});
  EXPECT_FALSE(usbWarning(c));
  c["exporter"].stage = "warn";
  EXPECT_TRUE(usbWarning(c));
  // The stage is still "warn" here, so this shows that the stage alone is not enough and the state
  // must be "installing" too.
  c["exporter"].state = "failed";
  EXPECT_FALSE(usbWarning(c));
}

}  // namespace
}  // namespace dorv::tray
