// The module's registry beside the API: whole-registry text in REGEDIT4
// form, for the module tool and the power-on restore.
#pragma once

#include <string>
#include <string_view>

namespace sim::os {

// Merges a REGEDIT4 text into the module's live registry. Throws
// sim::ModuleError naming the line that is wrong; nothing changes then.
void registry_import(std::string_view text);
// The whole live registry as REGEDIT4 text, keys and values sorted.
std::string registry_export();

}  // namespace sim::os
