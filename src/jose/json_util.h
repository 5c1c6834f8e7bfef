// JSON reading helpers shared by the key and message readers of jose.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "errors/errors.h"

namespace jose::detail {

// Parses JSON text; a syntax error is an error value, never an exception.
errors::Result<nlohmann::json> ParseJSON(std::string_view text);

// A string member: "" when absent and not required; an error when required
// and absent, or present with another type.
errors::Result<std::string> GetString(const nlohmann::json& obj, std::string_view name,
                                      bool required);
// A string member holding unpadded base64url, decoded.
errors::Result<std::string> GetB64(const nlohmann::json& obj, std::string_view name, bool required);

}  // namespace jose::detail
