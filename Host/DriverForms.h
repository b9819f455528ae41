// The forms of the driver that tests and tools can load by name.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SimPlatform.h"

namespace vok::sim {

// "host": the driver linked into this program. Others are added where they
// are built (the PE32+ image: "image").
std::vector<std::string> AvailableDriverForms();
std::unique_ptr<DriverForm> MakeDriverForm(const std::string &name, std::string *error);

}  // namespace vok::sim
