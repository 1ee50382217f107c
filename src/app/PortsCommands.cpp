/*
 * Registers the "ports" subcommand. Its callback only stores in action a lambda that runs later.
 * That lambda lists the serial ports read under the sysfs and device roots, then prints one line
 * per port with a cable marker, the name, the stable name, the kind and any lock holder. The
 * option values live in function statics because the stored lambda captures nothing.
 */
#include <cstdio>
#include <iostream>

#include "app/Commands.h"
#include "core/AppInfo.h"
#include "platform/Folders.h"
#include "platform/PortList.h"
#include "platform/PortLock.h"

namespace tarvio::app {

void RegisterPortsCommands(CLI::App& app, TAction& action) {
  auto* cmd = app.add_subcommand("ports", "List the serial ports, mark the Tarvio cable and show which ports other programs hold");
  // These statics outlive the registration call, so the capture-less action lambda reads the
  // parsed values whenever it runs.
  static bool all = false;
  static std::string sysRoot = "/sys", devRoot = "/dev";
  cmd->add_flag("--all", all, "Also list serial ports the kernel found no hardware for (always so when CommunicationFlags lacks 0x4)");
  cmd->add_option("--sysfs", sysRoot, "Root of the sysfs tree to read")->capture_default_str();
  cmd->add_option("--dev", devRoot, "Root of the device tree to read")->capture_default_str();
  cmd->callback([&action] {
    action = [] {
      // CommunicationFlags 0x4 offers only the ports that have hardware.
      const bool availableOnly = !all && core::App().IsFlag(core::CommFlag::AvailablePortsOnly);
      const auto ports = platform::ListPorts(availableOnly, sysRoot, devRoot);
      core::App().Log("Listing serial ports: " + std::to_string(ports.size()) + " found");
      if (ports.empty()) {
        std::cout << "No serial ports found.\n";
        return 0;
      }
      const std::string lockFolder = platform::PortLockFolder();
      for (const auto& p : ports) {
        // Any kind other than Ordinary counts as the maker's cable: it gets the "*" column and its
        // USB product text is left out.
        const bool maker = p.kind != platform::PortKind::Ordinary;
        // A holder found in the lock folder adds the "[in use by …]" suffix, naming "another
        // program" when the lock gives no program name.
        const auto holder = platform::FindPortHolder(p.name, lockFolder);
        const std::string product = p.usbProduct.empty() || maker ? "" : " (" + p.usbProduct + ")";
        const std::string use = holder ? "  [in use by " + (holder->program.empty() ? "another program" : holder->program) +
                                             " (PID " + std::to_string(holder->pid) + ")]"
                                       : "";
        // Fixed columns: the name is padded to 14 characters and the stable name to 40, with "-"
        // standing in for an empty stable name.
        std::printf("%s %-14s %-40s %s%s%s\n", maker ? "*" : " ", p.name.c_str(),
                    p.stableName.empty() ? "-" : p.stableName.c_str(), platform::PortKindName(p.kind), product.c_str(),
                    use.c_str());
      }
      return 0;
    };
  });
}

}  // namespace tarvio::app
