/*
 * Knows one form, "host"; for another name the factory returns null and leaves the reason in
 * *error.
 */
#include "DriverForms.h"

namespace vok::sim {

std::vector<std::string> AvailableDriverForms() { return {"host"}; }

std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, std::string *error) {
  if (name == "host") {
    return std::make_unique<HostLinkedDriver>();
  }
  *error = "unknown driver form '" + name + "'";
  return nullptr;
}

}  // namespace vok::sim
