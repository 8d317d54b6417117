// The reader of type library descriptions: JSON text to a Library.
#pragma once

#include <memory>
#include <string>

#include "automation/typelib_model.h"

namespace molvane::automation {

// Reads a description. Returns S_OK, or TYPE_E_INVDATAREAD (malformed) or
// TYPE_E_UNSUPFORMAT (not a description of this format); reason gets a short
// explanation for failures.
HRESULT ParseDescription(const std::string& text, std::shared_ptr<const Library>* out,
                         std::string* reason);

}  // namespace molvane::automation
