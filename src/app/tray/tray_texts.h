#pragma once

// What the tray says. Its texts exist in Russian only.

#include <string_view>

namespace dorv::tray::text {

inline constexpr std::string_view kProduct = "Linkvane";
inline constexpr std::string_view kOpen = "Открыть Linkvane";
inline constexpr std::string_view kOpenTip = "Компьютеры и USB-устройства";
inline constexpr std::string_view kChecking = "Агент: проверяю…";
inline constexpr std::string_view kSettingsTip = "Открыть настройки Linkvane";
inline constexpr std::string_view kExit = "Выход";
inline constexpr std::string_view kExitTip = "Закрыть окно и значок (агент продолжит работать)";

inline constexpr std::string_view kRunning = "работает";
inline constexpr std::string_view kStopped = "остановлен";
inline constexpr std::string_view kMissing = "не установлен";
inline constexpr std::string_view kUnavailable = "недоступен";

inline constexpr std::string_view kComponentsInstalling = "Компоненты: устанавливаются…";
inline constexpr std::string_view kRebootToFinish = "Перезагрузите компьютер, чтобы завершить установку";
inline constexpr std::string_view kRebootTip = ", нужна перезагрузка";
inline constexpr std::string_view kComponentsFailed = "Компоненты: ошибка — открыть";
inline constexpr std::string_view kComponentsFailedTip = ", ошибка компонентов";

inline constexpr std::string_view kUsbWarningTitle = "Linkvane устанавливает драйвер USB";
inline constexpr std::string_view kUsbWarningBody =
    "Через несколько секунд USB-устройства (мышь, клавиатура, флешки) на мгновение отключатся и вернутся сами.";

}  // namespace dorv::tray::text
