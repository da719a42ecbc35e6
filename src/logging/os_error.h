#pragma once

#include <string>
#include <system_error>

#include "base/error/error.h"

namespace vandrel::logging {

// The system's message of an I/O error, as "No such file or directory (os error 2)".
inline std::unexpected<Error> os_error(int code) {
  return fail(std::system_category().message(code) + " (os error " + std::to_string(code) + ")");
}

}  // namespace vandrel::logging
