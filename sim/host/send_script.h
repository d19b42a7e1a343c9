#pragma once
// Scripted serial input: text to send to the firmware at given simulated times, written as
// `@<seconds> <text>` on the command line (--send) or one per line in a file (--send-file).
// The text takes the escapes \n \r \t \xNN and \\; nothing else is special.
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "host/timed_settings.h"

namespace sim::host {

struct ScriptedText {
    Picos at = 0;
    std::string bytes;
};

// Decodes the escapes of `text`. false with `error` set on an unknown or cut-off escape.
bool unescape(std::string_view text, std::string& out, std::string& error);

// Parses one `@<seconds> <text>` item. false with `error` set if it is malformed.
bool parse_scripted_text(std::string_view item, ScriptedText& out, std::string& error);

// Reads a file of such items, one per line; blank lines and lines starting with '#' are
// skipped, and the line break itself is not sent (write \n for that). Appends to `out`.
// Lines `set @<seconds> KEY=VALUE` change a bench setting at that time: they are appended to
// `settings` (and refused when it is null). false with `error` naming the file and line on
// the first bad one; a file that cannot be read at all (missing, a directory) also sets
// `*unreadable`.
bool load_script_file(const std::string& path, std::vector<ScriptedText>& out, std::string& error,
                      bool* unreadable = nullptr, std::vector<TimedSetting>* settings = nullptr);

}  // namespace sim::host
