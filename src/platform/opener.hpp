#pragma once
#include <string_view>

#include "common/result.hpp"

namespace platform {

// Hands `url` to the system's default handler for it (a web browser for http and https) through
// `xdg-open`, which honours $BROWSER. The handler is started directly, without a shell, and is not
// waited for: the call returns once it has been started. The error is the system's own text for a
// handler that cannot be started.
Result<void> open_url(std::string_view url);

}  // namespace platform
