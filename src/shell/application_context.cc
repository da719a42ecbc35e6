/*
 * Every lookup misses, because the asset set holds no file.
 */
#include "shell/application_context.h"

namespace vandrel::shell {

std::optional<std::string> AssetProvider::get(std::string_view) const { return std::nullopt; }

}  // namespace vandrel::shell
