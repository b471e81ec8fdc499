/*
 * Holds each text as an English and Russian pair and picks one of the two by a flag. text finds
 * its pair by position, with the Text value as the index into kTexts, while lineName searches a
 * small table by key. Both return views of string literals, which stay valid for the whole run.
 * Texts that Build puts after a line's name and a colon start in lower case; those that note
 * appends to a reason start a new sentence.
 */
#include "compstate/screen_texts.h"

#include <array>
#include <utility>

namespace dorv::compstate {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// In the order of Text.
constexpr std::array<Pair, 29> kTexts{{
    {"Setting up Linkvane", "Подготовка Linkvane"},
    {"This usually takes 2–3 minutes. The window opens by itself.",
     "Обычно это занимает 2–3 минуты. Окно откроется само."},
    {"Waiting", "Ожидает"},
    {"Open in the browser", "Открыть в браузере"},
    {"Linkvane is not running on this computer.", "Linkvane на этом компьютере не запущен."},
    {"Restart the computer. If that does not help, install the program again.",
     "Перезагрузите компьютер. Если это не поможет, установите программу ещё раз."},
    {"Restart the computer and open Linkvane again.", "Перезагрузите компьютер и откройте Linkvane снова."},
    {"The program window cannot open yet. You can use the browser.",
     "Окно программы пока не открывается. Можно работать в браузере."},
    {"Taking longer than usual: the connection seems slow. The window opens by itself.",
     "Дольше обычного: похоже, интернет медленный. Окно откроется само."},
    {"USB reconnects in a moment", "USB сейчас переподключится"},
    {"Downloading…", "Скачивается…"},
    {"Installing…", "Устанавливается…"},
    {"Done", "Готово"},
    {"Restart needed", "Нужна перезагрузка"},
    {"Files changed", "Файлы изменены"},
    {"Another version", "Другая версия"},
    {"Did not work", "Не получилось"},
    {"Next try in {} min.", "Следующая попытка через {} мин."},
    {"Trying again now.", "Сейчас будет ещё одна попытка."},
    {"The next try comes after a restart of the computer.", "Следующая попытка — после перезагрузки компьютера."},
    {"the driver's files were changed. You can put them back in the program's settings.",
     "файлы драйвера изменены. Поставить их заново можно в настройках программы."},
    {"another version of the driver is installed and does not answer. Linkvane leaves it alone: you can replace "
     "it in the program's settings.",
     "стоит другая версия драйвера, и она не отвечает. Linkvane её не трогает: заменить её можно в настройках "
     "программы."},
    {"restart the computer when convenient.", "перезагрузите компьютер, когда будет удобно."},
    {"could not download the setup files. Check the internet connection.",
     "не удалось скачать файлы установки. Проверьте подключение к интернету."},
    {"the setup files are damaged.", "файлы установки повреждены."},
    {"setup did not work. The usual cause is no internet access.",
     "установка не удалась. Чаще всего причина — нет доступа в интернет."},
    {"the driver setup did not work.", "установка драйвера не удалась."},
    {"s", "с"},
    {"min", "мин"},
}};

}  // namespace

std::string_view text(Text t, bool russian) {
  // The index is not checked, so kTexts and Text must change together: Text::waiting is 2 and gets
  // the third pair. A row inserted in one alone shifts the texts after it, and a row too few still
  // compiles, as the array is filled up with empty pairs.
  const Pair& p = kTexts[static_cast<size_t>(t)];
  return russian ? p.second : p.first;
}

std::string_view lineName(std::string_view key, bool russian) {
  // Has the same keys as kScreenLines in screen.cpp; a key added only there would get a line with
  // an empty name.
  static constexpr std::array<std::pair<std::string_view, Pair>, 3> kNames{{
      {"webview", {"Program window", "Окно программы"}},
      {"exporter", {"Device sharing", "Раздача устройств"}},
      {"importer", {"Device receiving", "Приём устройств"}},
  }};
  for (const auto& [k, names] : kNames) {
    // The key must match exactly, letter case included.
    if (k == key) return russian ? names.second : names.first;
  }
  return {};
}

}  // namespace dorv::compstate
