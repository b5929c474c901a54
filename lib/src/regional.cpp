/*
 * Holds one process-wide RegionalSettings, which can be read from the user's system settings or a
 * named locale; setRegionalSettings replaces it and passes its decimal separator to the JSON code,
 * keeping the two in step.
 */
#include "varnok/regional.h"

#include "system.h"
#include "varnok/json.h"

namespace varnok {
namespace {

RegionalSettings& currentSettings() noexcept {
  // This is default-constructed on first use, so regionalSettings returns the defaults until
  // setRegionalSettings runs.
  static RegionalSettings settings;
  return settings;
}

}  // namespace

RegionalSettings readSystemRegionalSettings() {
  return system::userRegionalSettings();
}

RegionalSettings regionalSettingsOfLocale(std::string_view localeName) {
  return system::namedRegionalSettings(localeName);
}

const RegionalSettings& regionalSettings() noexcept {
  return currentSettings();
}

void setRegionalSettings(const RegionalSettings& settings) noexcept {
  currentSettings() = settings;
  varnok::json::SetRegionalDecimalSeparator(settings.decimalSeparator);
}

}  // namespace varnok
