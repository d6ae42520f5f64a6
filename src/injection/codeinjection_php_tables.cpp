// Hand-maintained data, not generated: these tables were transcribed from the detector's reference tables
// when the detector was written, and there is no generator. Edit them here; the declared counts must match.

#include "injection/codeinjection_php_tables.h"

namespace vorsel::injection::php {

const std::array<std::string_view, kPhpFuncsCount> phpFuncs = {
    "ini_set",
    "set_time_limit",
    "set_magic_quotes_runtime",
    "assert",
    "base64_decode",
    "create_function",
    "dl",
    "eval",
    "exec",
    "expect_popen",
    "file_get_contents",
    "file_put_contents",
    "fopen",
    "gzinflate",
    "implode",
    "passthru",
    "phpinfo",
    "pnctl_exec",
    "popen",
    "proc_open",
    "register_shutdown_function",
    "register_tick_function",
    "shell_exec",
    "system",
};

}  // namespace vorsel::injection::php
