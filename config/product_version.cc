/*
 * Returns the version named by the VANDREL_PRODUCT_VERSION macro; building without it fails.
 */
#include "config/product_version.h"

#ifndef VANDREL_PRODUCT_VERSION
#error "VANDREL_PRODUCT_VERSION names the version this program is built as"
#endif

namespace vandrel::config {

std::string_view product_version() { return VANDREL_PRODUCT_VERSION; }

}  // namespace vandrel::config
