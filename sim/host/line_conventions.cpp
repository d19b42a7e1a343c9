/*
 * Translates client bytes one at a time; whether the last was a CR is kept between calls, so a CR
 * LF split over two reads still counts as one Enter.
 */
#include "host/line_conventions.h"

namespace sim::host {

std::string LineConventions::from_client(std::string_view bytes, std::string& echo) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const bool cr = c == '\r';
        const bool lf_of_crlf = c == '\n' && after_cr_;
        after_cr_ = cr;
        if (echo_) {
            if (cr || (c == '\n' && !lf_of_crlf)) {
                echo += "\r\n";
            } else if (!lf_of_crlf) {
                echo += c;
            }
        }
        if (map_cr_) {
            if (cr) {
                out += '\n';
                continue;
            }
            // The CR before it already gave the LF.
            if (lf_of_crlf) continue;
        }
        out += c;
    }
    return out;
}

}  // namespace sim::host
