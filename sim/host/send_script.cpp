/*
 * Turns timed send items, from a single string or a script file, into times and raw bytes.
 * load_script_file() sorts lines into settings and send items, parse_scripted_text() splits an
 * item into time and text, and unescape() decodes that text. Each step returns false at the first
 * mistake with a message in error, and the file loader puts the path and line number in front of
 * it.
 */
#include "host/send_script.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/decimal_number.h"

namespace sim::host {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On failure, out keeps what was decoded before the bad escape, so callers should use it only when
// the result is true.
bool unescape(std::string_view text, std::string& out, std::string& error) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i == text.size()) {
            error = "a backslash ends the text (write \\\\ for a backslash)";
            return false;
        }
        switch (text[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case '\\': out.push_back('\\'); break;
            case 'x': {
                // A digit beyond the end of the text counts as -1, so a cut-off \x4 takes the same
                // error path as a wrong digit.
                const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
                const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) {
                    error = "\\x needs two hexadecimal digits";
                    return false;
                }
                // For \x41 this gives 4 * 16 + 1 = 65, the letter A. The index then skips both
                // digits, and the loop steps past them.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                break;
            }
            default:
                error =
                    std::string("unknown escape \\") + text[i] + " (known: \\n \\r \\t \\xNN \\\\)";
                return false;
        }
    }
    return true;
}

bool parse_scripted_text(std::string_view item, ScriptedText& out, std::string& error) {
    if (item.empty() || item.front() != '@') {
        error = "expected @<seconds> <text>, e.g. '@0.5 STARTM\\n'";
        return false;
    }
    const std::size_t space = item.find(' ');
    // In '@0.5 GO' the space is at index 4, so 3 characters from index 1 give 0.5. Without a
    // space, the rest of the item is the time and the text is empty.
    const std::string seconds(
        item.substr(1, space == std::string_view::npos ? item.npos : space - 1));
    double s = 0;
    if (!parse_decimal(seconds, s) || s < 0 || s > 1e7) {
        error = "bad time '" + seconds + "': expected a number of seconds from 0 to 1e7";
        return false;
    }
    out.at = from_seconds(s);
    // Only the first space separates; further ones belong to the text and are sent.
    const std::string_view text =
        space == std::string_view::npos ? std::string_view{} : item.substr(space + 1);
    return unescape(text, out.bytes, error);
}

bool load_script_file(const std::string& path, std::vector<ScriptedText>& out, std::string& error,
                      bool* unreadable, std::vector<TimedSetting>* settings) {
    std::error_code ec;
    // On Linux a directory can be opened for reading and would then pass for an empty script, so
    // it is ruled out first. The error code overload keeps a failed lookup from throwing.
    const bool directory = std::filesystem::is_directory(path, ec);
    std::ifstream in;
    if (!directory) in.open(path);
    if (directory || !in) {
        error =
            "cannot read " + path + ": " + (directory ? "it is a directory" : std::strerror(errno));
        if (unreadable != nullptr) *unreadable = true;
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A line holding only spaces is not empty here, so it goes on to the item parser and is
        // refused for lacking the '@'.
        if (line.empty() || line.front() == '#') continue;
        if (line.rfind("set ", 0) == 0) {
            TimedSetting setting;
            if (settings == nullptr) {
                error = path + ":" + std::to_string(number) + ": bench settings are not taken here";
                return false;
            }
            if (!parse_timed_setting(std::string_view(line).substr(4), setting, error)) {
                error = path + ":" + std::to_string(number) + ": set: " + error;
                return false;
            }
            settings->push_back(std::move(setting));
            continue;
        }
        ScriptedText t;
        if (!parse_scripted_text(line, t, error)) {
            error = path + ":" + std::to_string(number) + ": " + error;
            return false;
        }
        // Items stay in file order, not sorted by time, and those added before a bad line remain
        // in out when the load fails.
        out.push_back(std::move(t));
    }
    return true;
}

}  // namespace sim::host
