#pragma once

#include <string_view>

namespace vandrel::config {

// The program's version (the project's version in CMakeLists.txt): the package version and every
// log record's app_version. Defined in a source file of its own, so that the test build's second
// program, the release the end-to-end update test installs, can be the same code at a later
// version.
std::string_view product_version();

}  // namespace vandrel::config
