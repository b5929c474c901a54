// varnok-settings FILE get SECTION KEY
// varnok-settings FILE metrics-folder
// varnok-settings FILE metrics-labels
//
// The kiosk's settings file FILE read by the kiosk's own rules (encodings, letter case,
// blanks, quotes, the first 64 KiB), for the scripts that share it:
//   get             the value of one key, in UTF-8; exit status 1 when the key is missing
//                   (an empty value is a value)
//   metrics-folder  the folder the kiosk publishes its health in; empty: none
//   metrics-labels  the store and kiosk labels of that health, as the text exposition
//                   format writes them: store="...",kiosk="..."
// Exit status 2 for a usage error.
#include <QString>
#include <QSysInfo>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnok/monitoring.h"
#include "varnok/settings.h"
#include "varnok/utf.h"

namespace {

namespace json = varnok::json;

constexpr char kUsage[] =
    "usage: varnok-settings FILE get SECTION KEY | metrics-folder | metrics-labels";

varnok::MonitoringSettings monitoringSettings(const std::string& file) {
  return varnok::readMonitoringSettings(file, QSysInfo::machineHostName().toStdU16String());
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 4 && args[1] == "get") {
    const std::optional<std::u16string> value =
        varnok::readSettingsValue(args[0], json::FromUtf8(args[2]), json::FromUtf8(args[3]));
    if (!value) {
      return 1;
    }
    std::cout << json::ToUtf8(*value) << '\n';
    return 0;
  }
  if (args.size() == 2 && args[1] == "metrics-folder") {
    std::cout << json::ToUtf8(monitoringSettings(args[0]).Pasta) << '\n';
    return 0;
  }
  if (args.size() == 2 && args[1] == "metrics-labels") {
    const varnok::MonitoringSettings settings = monitoringSettings(args[0]);
    namespace monitoring = varnok::monitoring;
    std::cout << "store=\"" << monitoring::escapeLabelValue(json::ToUtf8(settings.Loja))
              << "\",kiosk=\"" << monitoring::escapeLabelValue(json::ToUtf8(settings.Quiosque))
              << "\"\n";
    return 0;
  }
  std::cerr << kUsage << '\n';
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  return run(std::vector<std::string>(argv + 1, argv + argc));
}
