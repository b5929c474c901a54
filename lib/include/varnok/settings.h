// The kiosk's settings, read once at start-up from ini/config-check.ini beside the
// executable. Nothing is ever written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

struct KioskSettings {
  std::u16string Tipo = u"T";
  std::int32_t Tamanho = 4;
  std::u16string Host = u"localhost";
  std::u16string Banco = u"quorvel";
  std::int32_t Porta = 9000;
  std::int32_t Usuario = 1;

  bool operator==(const KioskSettings&) const = default;
};

// Where and under which names the kiosk publishes its health for the chain's monitoring
// (section MONITORAMENTO; docs/monitoring.md).
struct MonitoringSettings {
  // The folder of the exporter's textfile collector; empty: nothing is published.
  std::u16string Pasta;
  // The store and kiosk labels; the file's empty values give Banco and the host name.
  std::u16string Loja;
  std::u16string Quiosque;
  // Opening hours ("HH:MM", local time) and the minutes a kiosk may go without a scan
  // while the store is open; 0 minutes: no such alert.
  std::u16string Abertura = u"08:00";
  std::u16string Fechamento = u"22:00";
  std::int32_t SemLeituraMinutos = 120;

  bool operator==(const MonitoringSettings&) const = default;
};

// The node exporter's textfile folder as Debian installs it; empty on Windows, where a
// store names windows_exporter's folder itself.
std::u16string defaultMetricsFolder();

// executableDir() / "ini" / "config-check.ini"
std::filesystem::path settingsFilePath();

// Reads the six keys; a missing file, section or key or an unreadable integer gives
// the default. A file that cannot be opened counts as missing. Only the first 64 KiB of
// the file are read (a line cut there is dropped).
//
// The file: UTF-8 (a byte-order mark is skipped), UTF-16 little or big endian with its
// byte-order mark (Notepad's "Unicode"), or Windows-1252 when it is not valid UTF-8; CR LF or LF
// line ends; "[name]" opens a section; "key=value" gives a value (the text after the first "=",
// blanks around it removed, then one enclosing pair of double or single quotes); lines starting
// with ";" or "#" and lines without "=" are skipped. Section and key names match without regard to
// ASCII letter case; the first occurrence of a key in its section counts.
KioskSettings readKioskSettings(const std::filesystem::path& iniFile);
// The section MONITORAMENTO of the same file, read by the same rules; hostName stands in
// for an empty Quiosque.
MonitoringSettings readMonitoringSettings(const std::filesystem::path& iniFile,
                                          std::u16string_view hostName);

// One key of the same file, read by the same rules, for the programs beside the kiosk
// that share its settings file; nullopt when the file, the section or the key is missing.
std::optional<std::u16string> readSettingsValue(const std::filesystem::path& iniFile,
                                                std::u16string_view section,
                                                std::u16string_view key);

// The integer forms of a settings value: "0x"/"0X" followed by hexadecimal digits (when
// the text is longer than 2 characters), or leading blanks, an optional "+" or "-", then
// decimal digits or "$", "x" or "X" followed by hexadecimal digits. Hexadecimal digits
// give the magnitude, so "$FFFFFFFF" is out of range rather than -1. Empty when the text
// is not such a number or lies outside the 32-bit signed range.
std::optional<std::int32_t> readSettingsInteger(std::u16string_view text) noexcept;

}  // namespace varnok
