/*
 * Draws a recording as a single tall page: a title, one row for each panel that has recorded data,
 * then one row for each scope view. write_plot picks the driver from the path, checks driver and
 * file before PLplot starts, lays out the rows, and draws each row with the helpers above it.
 * PLplot keeps the current viewport, window, colour and pen as global state, so each drawing call
 * depends on the settings made just before it. Success is judged at the end from the finished
 * file.
 */
#include "host/plot_writer.h"

#include <plplot.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "host/program_picture.h"
#include "host/recorder.h"
#include "host/scope_capture.h"

namespace sim::host {

namespace {

constexpr int kWidth = 1000;
constexpr int kPanelHeight = 230;
constexpr int kTitleHeight = 50;
constexpr std::size_t kMaxLabels = 40;  // marked lines beyond this get a tick, not a text
constexpr std::size_t kLabelLength = 28;
constexpr std::size_t kMaxReplyLabels = 20;  // more replies than this are ticks on the axis

// Colour map 0 entries: 0 background, 1 axes and text, 2.. series, then the markers.
struct Rgb {
    int r, g, b;
};
constexpr Rgb kPalette[] = {
    {255, 255, 255}, {0, 0, 0},     {31, 119, 180},  {214, 39, 40}, {44, 160, 44}, {255, 127, 14},
    {148, 103, 189}, {140, 86, 75}, {150, 150, 150}, {40, 90, 200}, {20, 140, 60}, {200, 30, 30},
};
// Series k takes entry 2 + k % 6, so entries 2 to 7 are series colours and the seventh series (k =
// 6) starts again at entry 2.
constexpr int kFirstSeries = 2;
constexpr int kSeriesColours = 6;
// The mark colours double as the kind of mark: write_plot recognises a reply by kReplyColour, so
// that colour must not be shared with the others.
constexpr int kGrid = 8, kSentColour = 9, kReplyColour = 10, kSettingColour = 11;

int exit_handler(PLCHAR_VECTOR) {
    return 0;
}  // an error ends the picture, not the program

// PLplot takes '#' as its escape character.
std::string plain(const std::string& text, std::size_t max = std::string::npos) {
    std::string out;
    // The limit counts bytes of the source text, before any are dropped or doubled, so the result
    // can be shorter or longer than max.
    for (char c : text.substr(0, std::min(max, text.size()))) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Keeps printable ASCII only; every byte of a multi-byte UTF-8 character is dropped.
        if (u < 0x20 || u >= 0x7F) continue;
        if (c == '#') out += '#';
        out += c;
    }
    if (text.size() > max) out += "...";
    return out;
}

bool has_driver(const char* name) {
    // plgDevs hands out arrays it keeps; `count` is their size on the way in.
    int count = 64;
    std::vector<const char*> menus(64), names(64);
    const char** m = menus.data();
    const char** n = names.data();
    plgDevs(&m, &n, &count);
    // The arrays have 64 slots, so the scan stays within them whatever count comes back.
    for (int k = 0; k < count && k < 64; ++k) {
        if (n[k] != nullptr && std::string(n[k]) == name) return true;
    }
    return false;
}

struct Range {
    // Starts inverted, so the first finite value sets both ends, and a range that got no value is
    // still recognisable in pad().
    double lo = INFINITY, hi = -INFINITY;
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    // Leaves lo below hi, as plwind needs a window with some height. Values 0 to 10 become -0.6 to
    // 10.6; a constant 3.3 has no span and becomes 2.3 to 4.3, a constant 50 becomes 45 to 55;
    // with no values at all the range is 0 to 1 plus its margin.
    void pad() {
        if (!(lo <= hi)) {
            lo = 0;
            hi = 1;
        }
        const double span = hi - lo;
        const double margin = span > 0 ? 0.06 * span : std::max(1.0, std::fabs(hi) * 0.1);
        lo -= margin;
        hi += margin;
    }
};

// Draws `y` against `x`, leaving gaps where a value is not a number.
void draw_series(const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<PLFLT> xs, ys;
    // Draws the run of points gathered since the last gap and starts a new one. A single point
    // between two gaps makes no line, so it is drawn as a dot.
    auto flush = [&] {
        if (xs.size() >= 2) plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        if (xs.size() == 1) plpoin(1, xs.data(), ys.data(), 1);
        xs.clear();
        ys.clear();
    };
    for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
        if (!std::isfinite(y[k])) {
            flush();
            continue;
        }
        xs.push_back(x[k]);
        ys.push_back(y[k]);
    }
    // The last run has no gap after it to trigger the drawing.
    flush();
}

struct Mark {
    double t;
    int colour;
    std::string text;
};

// The legend in the right margin of the panel whose viewport runs from `y0` to `y1`.
void legend(const std::vector<std::string>& labels, const std::vector<int>& colours, double y0,
            double y1) {
    plvpor(0.79, 1.0, y0, y1);
    plwind(0.0, 1.0, 0.0, 1.0);
    plschr(0, 0.62);
    for (std::size_t k = 0; k < labels.size(); ++k) {
        // Entries step down from the top of the panel: 0.9, 0.76, 0.62 and so on. colours must
        // have an entry for each label.
        const double y = 0.9 - 0.14 * static_cast<double>(k);
        plcol0(colours[k]);
        plwidth(2);
        pljoin(0.02, y, 0.14, y);
        plwidth(1);
        plcol0(1);
        plptex(0.17, y, 1.0, 0.0, 0.0, plain(labels[k], 30).c_str());
    }
}

// Whether the file ends as a whole picture does: an SVG with its closing tag, a PNG with its
// IEND chunk.
bool ends_whole(const std::string& path, bool png) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    char tail[64] = {};
    std::size_t n = 0;
    // Seeking to 64 bytes before the end fails on a shorter file, which is then read from its
    // start.
    if (std::fseek(f, -static_cast<long>(sizeof tail), SEEK_END) == 0 ||
        std::fseek(f, 0, SEEK_SET) == 0) {
        n = std::fread(tail, 1, sizeof tail, f);
    }
    std::fclose(f);
    const std::string end(tail, n);
    // A PNG's last chunk ends with its four-letter type and a 4-byte checksum, so the type begins
    // 8 bytes before the end.
    if (png) return end.size() >= 8 && end.compare(end.size() - 8, 4, "IEND") == 0;
    // Searched for rather than compared at the very end, since a newline may follow the tag.
    return end.find("</svg>") != std::string::npos;
}

}  // namespace

bool write_plot(const std::string& path, const ProgramPicture& picture, const Recorder& recorder,
                const ScopeCapture* scope, std::string& error) {
    // The match is case-sensitive, and any other ending gives an SVG.
    const bool png = path.size() > 4 && path.compare(path.size() - 4, 4, ".png") == 0;
    const char* driver = png ? "pngcairo" : "svg";
    // Tested before the file is opened, because opening it for writing empties it: a missing
    // driver leaves an existing picture alone.
    if (!has_driver(driver)) {
        error = std::string("PLplot has no ") + driver + " driver (tools/install-deps installs it)";
        return false;
    }
    // PLplot reports a file it cannot open by ending the program: find out first.
    if (std::FILE* f = std::fopen(path.c_str(), "w")) {
        std::fclose(f);
    } else {
        error = "cannot write " + path;
        return false;
    }

    std::vector<const PlotPanel*> panels;
    for (const PlotPanel& p : picture.panels) {
        for (const PlotSeries& s : p.series) {
            // One recorded series is enough to keep the panel; its unrecorded ones are skipped
            // when it is drawn.
            if (recorder.channel(s.channel) >= 0) {
                panels.push_back(&p);
                break;
            }
        }
    }
    // Recorded firmware variables that the picture does not show get a panel of their own.
    PlotPanel extra{"firmware variables", {}};
    for (const RecordedChannel& c : recorder.channels()) {
        if (c.firmware && std::find(picture.variables.begin(), picture.variables.end(), c.name) ==
                              picture.variables.end()) {
            extra.series.push_back({c.name, c.name});
        }
    }
    // The list holds pointers, so extra must live until the panels are drawn.
    if (!extra.series.empty()) panels.push_back(&extra);
    const std::size_t views = scope != nullptr ? scope->views().size() : 0;
    // At least one row, so that row_share below never divides by zero when there is nothing to
    // draw but the title.
    const std::size_t rows = std::max<std::size_t>(1, panels.size() + views);
    const int height = kTitleHeight + kPanelHeight * static_cast<int>(rows);

    plsexit(exit_handler);
    plsdev(driver);
    plsfnam(path.c_str());
    plspage(0, 0, kWidth, height, 0, 0);
    for (int k = 0; k < static_cast<int>(std::size(kPalette)); ++k) {
        plscol0(k, kPalette[k].r, kPalette[k].g, kPalette[k].b);
    }
    // Starts the driver with the device, file name, page size and colours set above, so those
    // calls have to come first.
    plinit();
    pladv(0);
    plcol0(1);

    // Each row's share of the page, top down, below the title.
    const double title_share = static_cast<double>(kTitleHeight) / height;
    const double row_share = (1.0 - title_share) / static_cast<double>(rows);
    // Of a row 230 pixels high, the top 23 are left for a heading, the plot takes about 156, and
    // the remaining 51 hold the axis numbers and caption.
    auto row_box = [&](std::size_t row, double& y0, double& y1) {
        const double top = 1.0 - title_share - row_share * static_cast<double>(row);
        y1 = top - row_share * 0.10;
        y0 = top - row_share * 0.78;
    };
    plvpor(0.0, 1.0, 1.0 - title_share, 1.0);
    plwind(0.0, 1.0, 0.0, 1.0);
    plschr(0, 1.1);
    plptex(0.5, 0.45, 1.0, 0.0, 0.5, plain(picture.title).c_str());

    const std::vector<Picos>& times = recorder.times();
    std::vector<double> seconds(times.size());
    for (std::size_t k = 0; k < times.size(); ++k) seconds[k] = to_seconds(times[k]);
    const double t0 = seconds.empty() ? 0.0 : seconds.front();
    // With fewer than two samples the axis is made one second long, since plwind needs a window
    // with some width.
    const double t1 = seconds.size() < 2 ? t0 + 1.0 : seconds.back();

    std::vector<Mark> marks;
    for (const SerialLine& l : recorder.lines()) {
        marks.push_back({to_seconds(l.at), l.from_firmware ? kReplyColour : kSentColour, l.text});
    }
    for (const auto& [at, text] : recorder.settings_marks()) {
        marks.push_back({to_seconds(at), kSettingColour, text});
    }
    // Exactly 20 replies still get lines and texts; the 21st turns all of them into ticks. Replies
    // outside the time axis count too.
    const bool many_replies = std::count_if(marks.begin(), marks.end(), [](const Mark& m) {
                                  return m.colour == kReplyColour;
                              }) > static_cast<std::ptrdiff_t>(kMaxReplyLabels);

    for (std::size_t row = 0; row < panels.size(); ++row) {
        const PlotPanel& panel = *panels[row];
        double y0 = 0, y1 = 0;
        row_box(row, y0, y1);
        Range range;
        std::vector<int> indices;
        std::vector<std::string> labels;
        for (const PlotSeries& s : panel.series) {
            const int index = recorder.channel(s.channel);
            // Skipping here keeps indices and labels in step, so the legend's k-th label belongs
            // to the k-th curve.
            if (index < 0) continue;
            indices.push_back(index);
            labels.push_back(s.label);
            for (double v : recorder.values(index)) range.add(v);
        }
        range.pad();
        plvpor(0.08, 0.78, y0, y1);
        plwind(t0, t1, range.lo, range.hi);
        plschr(0, 0.75);
        // The grid goes down first, so the frame, marks and curves lie on top of it.
        plcol0(kGrid);
        plbox("g", 0, 0, "g", 0, 0);
        plcol0(1);
        plbox("bcnst", 0, 0, "bcnstv", 0, 0);
        plmtex("l", 5.0, 0.5, 0.5, plain(panel.y_label).c_str());
        if (row + 1 == panels.size() && views == 0)
            plmtex("b", 2.6, 0.5, 0.5, "simulated time (s)");

        // The marks: a dashed line through the panel, a text on the first panel. A program that
        // replies all the time (a meter reporting every pass) gets a tick per reply instead.
        plschr(0, 0.55);
        std::size_t labelled = 0;
        for (const Mark& m : marks) {
            if (m.t < t0 || m.t > t1) continue;
            const bool reply = m.colour == kReplyColour;
            plcol0(m.colour);
            if (reply && many_replies) {
                // A tick rises from the bottom over 5% of the panel's height, leaving the curves
                // readable.
                pljoin(m.t, range.lo, m.t, range.lo + 0.05 * (range.hi - range.lo));
                continue;
            }
            pllsty(2);
            pljoin(m.t, range.lo, m.t, range.hi);
            pllsty(1);
            // Only texts drawn on the first panel use up the 40; ticks and marks outside the axis
            // do not.
            if (row == 0 && labelled < kMaxLabels) {
                ++labelled;
                // Commands and settings read downwards from the top, replies up from the bottom.
                const double y = reply ? range.lo + 0.02 * (range.hi - range.lo)
                                       : range.hi - 0.02 * (range.hi - range.lo);
                // Direction (0, 1) runs the text up the page; justification 0 starts a reply at
                // the bottom, while 1 makes the other texts end at the top.
                plptex(m.t, y, 0.0, 1.0, reply ? 0.0 : 1.0,
                       (" " + plain(m.text, kLabelLength)).c_str());
            }
        }
        std::vector<int> colours;
        for (std::size_t k = 0; k < indices.size(); ++k) {
            // Picked by position among the drawn series, and handed to the legend so that both
            // agree.
            const int colour = kFirstSeries + static_cast<int>(k % kSeriesColours);
            colours.push_back(colour);
            plcol0(colour);
            plwidth(1.5);
            draw_series(seconds, recorder.values(indices[k]));
            plwidth(1);
        }
        legend(labels, colours, y0, y1);
    }

    for (std::size_t k = 0; k < views; ++k) {
        const ScopeView& v = scope->views()[k];
        double y0 = 0, y1 = 0;
        row_box(panels.size() + k, y0, y1);
        // Time is measured back from v.to, which sits at 0 on the right: a view from 2.000 s to
        // 2.020 s starts at -20 ms.
        const double from_ms = (to_seconds(v.from) - to_seconds(v.to)) * 1e3;
        plvpor(0.08, 0.78, y0, y1);
        // Each trace has a lane 2 units high with its signal between 0 and 1 above the lane's
        // base. Three traces give a window from -0.3 to 5.5.
        plwind(from_ms, 0.0, -0.3, 2.0 * static_cast<double>(v.traces.size()) - 0.5);
        plschr(0, 0.75);
        plcol0(kGrid);
        plbox("g", 0, 0, "", 0, 0);
        plcol0(1);
        plbox("bcnst", 0, 0, "bc", 0, 0);
        plmtex("b", 2.6, 0.5, 0.5, "ms before the command was received");
        char at[48];
        std::snprintf(at, sizeof at, "at %.4f s: ", to_seconds(v.to));
        plmtex("t", 0.8, 0.0, 0.0,
               plain(at + (v.reply.empty() ? std::string("(no reply)") : v.reply), 90).c_str());
        std::vector<std::string> labels;
        std::vector<int> colours;
        for (std::size_t c = 0; c < v.traces.size(); ++c) {
            const ScopeTrace& trace = v.traces[c];
            // The first trace gets the top lane: of three, the bases are 4, 2 and 0.
            const double base = 2.0 * static_cast<double>(v.traces.size() - 1 - c);
            // The curve starts at the left edge with the level the pad already had, so a pad
            // without edges still shows as a flat line.
            std::vector<double> xs{from_ms}, ys{base + (trace.level_at_start ? 1.0 : 0.0)};
            for (const auto& [t, level] : trace.edges) {
                const double x = (to_seconds(t) - to_seconds(v.to)) * 1e3;
                xs.push_back(x);
                // Each edge adds two points at the same time, the old level and then the new one,
                // which draws a vertical step instead of a slope.
                ys.push_back(ys.back());
                xs.push_back(x);
                ys.push_back(base + (level ? 1.0 : 0.0));
            }
            // Holds the last level up to the right edge.
            xs.push_back(0.0);
            ys.push_back(ys.back());
            const int colour = kFirstSeries + static_cast<int>(c % kSeriesColours);
            plcol0(colour);
            plwidth(1.5);
            draw_series(xs, ys);
            plwidth(1);
            plcol0(1);
            // plmtex wants a fraction of the viewport's height, so the middle of the signal, base
            // + 0.5, is measured from the window's bottom at -0.3 and divided by its height. For
            // the top one of three traces that is 4.8 / 5.8, about 0.83.
            plmtex("l", 1.0,
                   (base + 0.5 + 0.3) / (2.0 * static_cast<double>(v.traces.size()) - 0.2), 1.0,
                   plain(trace.pad).c_str());
            labels.push_back(trace.pad);
            colours.push_back(colour);
        }
        legend(labels, colours, y0, y1);
    }
    // Closing the stream finishes the file, so this must come before its end is checked.
    plend1();
    plend();
    // PLplot writes through its own stream and reports no write errors: the file is checked
    // for its end instead (a full disk leaves it cut short).
    if (!ends_whole(path, png)) {
        error = "cannot write " + path + " (the picture is cut short; the disk may be full)";
        return false;
    }
    return true;
}

}  // namespace sim::host
