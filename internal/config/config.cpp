/*
 * Renders the settings as one line of record text, such as "&{Enabled:true DisplayOnShell:true
 * AlertOnRootLogin:true}", with the fields in this fixed order.
 */
#include "internal/config/config.h"

#include "internal/base/text_form.h"

namespace tarnwick::config {

std::string TextForm(const SSHMonitor& settings) {
  std::string out;
  base::RecordText(&out)
      .Bool("Enabled", settings.Enabled)
      .Bool("DisplayOnShell", settings.DisplayOnShell)
      .Bool("AlertOnRootLogin", settings.AlertOnRootLogin)
      .Close();
  return out;
}

}  // namespace tarnwick::config
