// The URL type moved to http/url.h; these names keep the configuration code
// (and any caller that still includes this header) compiling.
#pragma once

#include "http/url.h"

namespace vorsel::agent {

using http::ParsedURL;
using http::ParseURL;

}  // namespace vorsel::agent
